#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "common/platform/terminal.hpp"

namespace lumo::platform {

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }
bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

void use_binary_standard_streams() {}  // streams never translate line ends here

std::vector<std::string> command_line_arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::optional<TerminalSize> terminal_size() {
  winsize size{};
  // The call can succeed and still report zero columns or rows; that counts as no size, so a
  // returned size is at least 1 by 1.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return std::nullopt;
  return TerminalSize{size.ws_col, size.ws_row};
}

namespace {

volatile std::sig_atomic_t g_screen_stop = 0;
volatile std::sig_atomic_t g_screen_resized = 0;

// What the signal handlers give back and take again: the terminal's own
// settings, the view's, and the view's own opening of the terminal, whose
// writes never block (a terminal that stops reading cannot hold the view
// past a stop request). -1: no view is open.
termios g_saved{};
termios g_raw{};
volatile std::sig_atomic_t g_out = -1;
volatile std::sig_atomic_t g_taken = 0;

constexpr char kTake[] = "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J";
constexpr char kGiveBack[] = "\x1b[?25h\x1b[?1049l";

// Writes what the terminal takes within `patience` (polling it), or until a
// stop request when `heed_stop`. Safe in a signal handler.
bool write_within(int fd, const char* text, std::size_t left, int patience_ms, bool heed_stop) {
  int waited = 0;
  while (left > 0) {
    const ssize_t n = ::write(fd, text, left);
    if (n > 0) {
      text += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if ((heed_stop && g_screen_stop != 0) || (patience_ms >= 0 && waited >= patience_ms)) return false;
    pollfd out{fd, POLLOUT, 0};
    ::poll(&out, 1, 20);
    waited += 20;
  }
  return true;
}

// Gives the terminal back: the shell's screen, a visible cursor and the
// terminal's own settings (at once: waiting for output to drain could wait
// for ever on a terminal that stopped reading; typed input is dropped).
void give_back() {
  if (g_taken == 0) return;
  g_taken = 0;
  const int fd = g_out;
  if (fd >= 0) (void)write_within(fd, kGiveBack, sizeof kGiveBack - 1, 200, false);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  ::tcflush(STDIN_FILENO, TCIFLUSH);
}

void take() {
  if (g_out < 0 || g_taken != 0) return;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_raw);
  (void)write_within(g_out, kTake, sizeof kTake - 1, 200, false);
  g_taken = 1;
  g_screen_resized = 1;  // the whole frame is drawn again
}

extern "C" void note_screen_stop(int) { g_screen_stop = 1; }
extern "C" void note_screen_resized(int) { g_screen_resized = 1; }

// Ctrl-Z: the terminal goes back to the shell, then the process stops as
// the key asks; when it is continued, it takes the terminal again.
extern "C" void suspend_screen(int) {
  const int saved_errno = errno;
  give_back();
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  struct sigaction ours {};
  ::sigaction(SIGTSTP, &stop, &ours);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  ::sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
  ::kill(::getpid(), SIGTSTP);  // stops here until continued
  ::sigaction(SIGTSTP, &ours, nullptr);
  take();
  errno = saved_errno;
}

extern "C" void resume_screen(int) {
  const int saved_errno = errno;
  take();
  errno = saved_errno;
}

struct Handled {
  int signal;
  void (*handler)(int);
};
constexpr Handled kSignals[] = {{SIGINT, note_screen_stop},   {SIGTERM, note_screen_stop}, {SIGHUP, note_screen_stop},
                                {SIGQUIT, note_screen_stop},  {SIGWINCH, note_screen_resized},
                                {SIGTSTP, suspend_screen},    {SIGCONT, resume_screen}};

void restore_actions(const struct sigaction* old_actions) {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i].signal, &old_actions[i], nullptr);
}

}  // namespace

struct FullScreen::State {
  struct sigaction old_actions[std::size(kSignals)]{};
  int out = -1;
  // Until open() has taken the terminal over, there is nothing to give back.
  bool restored = true;

  void restore() {
    if (restored) return;
    restored = true;
    give_back();
    g_out = -1;
    restore_actions(old_actions);
    ::close(out);
  }
  ~State() { restore(); }
};

FullScreen::FullScreen(std::unique_ptr<State> state) : state_(std::move(state)) {}
FullScreen::FullScreen(FullScreen&&) noexcept = default;
FullScreen& FullScreen::operator=(FullScreen&&) noexcept = default;
FullScreen::~FullScreen() = default;

Result<FullScreen> FullScreen::open() {
  if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1) return fail("standard input and output must be a terminal");
  auto state = std::make_unique<State>();
  if (::tcgetattr(STDIN_FILENO, &g_saved) != 0) return fail("cannot read the terminal's settings");
  // An opening of its own, so that its writes may be non-blocking without
  // changing the shell's (which shares standard output's).
  const char* name = ::ttyname(STDOUT_FILENO);
  state->out = name != nullptr ? ::open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
  if (state->out < 0) return fail("cannot open the terminal for writing");
  g_screen_stop = 0;
  g_screen_resized = 0;
  g_raw = g_saved;
  g_raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
  g_raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
  g_raw.c_cc[VMIN] = 1;
  g_raw.c_cc[VTIME] = 0;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction action {};
    action.sa_handler = kSignals[i].handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a wait in progress returns at once
    ::sigaction(kSignals[i].signal, &action, &state->old_actions[i]);
  }
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_raw) != 0) {
    restore_actions(state->old_actions);
    ::close(state->out);
    return fail("cannot set the terminal's mode");
  }
  g_out = state->out;
  g_taken = 0;
  take();
  state->restored = false;
  return FullScreen(std::move(state));
}

bool FullScreen::write(std::string_view text) {
  if (g_taken == 0) return true;  // suspended: the frame is drawn again on return
  return write_within(state_->out, text.data(), text.size(), -1, true);
}

std::string FullScreen::read_keys(std::chrono::milliseconds timeout) {
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  // A timeout, a signal and a failed poll all give an empty string; after a signal, the flags tell
  // what happened.
  if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return {};
  char buffer[256];
  const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
  if (n <= 0) {
    // The terminal is gone (end of input, or an error): the view ends.
    if (n == 0 || errno != EINTR) g_screen_stop = 1;
    return {};
  }
  return std::string(buffer, static_cast<std::size_t>(n));
}

bool FullScreen::stop_requested() const { return g_screen_stop != 0; }

bool FullScreen::take_resized() {
  if (g_screen_resized == 0) return false;
  // Cleared before the caller asks for the new size, so a later resize sets it again for the next
  // call.
  g_screen_resized = 0;
  return true;
}

}  // namespace lumo::platform
