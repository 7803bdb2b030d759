/*
 * Tells whether the standard streams are terminals and how large the terminal is, and runs a
 * full-screen session over standard input and output. Opening the session saves the terminal's
 * settings and the old signal actions in a State, installs handlers and switches to the alternate
 * screen; destroying that State undoes it all. The handlers only set flags that belong to the
 * whole process, and the session's queries read them afterwards.
 */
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

extern "C" void note_screen_stop(int) { g_screen_stop = 1; }
extern "C" void note_screen_resized(int) { g_screen_resized = 1; }

// A signal's position here is also its index in State::old_actions, which has room for four.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGWINCH};

// Goes on after a short write or an interrupting signal; any other failure drops the rest of the
// text without a report.
void write_all(const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

struct FullScreen::State {
  termios saved{};
  struct sigaction old_actions[4]{};
  // Until open() has taken the terminal over, there is nothing to give back.
  bool restored = true;

  void restore() {
    if (restored) return;
    restored = true;
    write_all("\x1b[?25h\x1b[?1049l");
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The old actions come back last: a signal during the steps above still only sets a flag and
    // cannot end the process with the terminal half restored.
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &old_actions[i], nullptr);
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
  if (::tcgetattr(STDIN_FILENO, &state->saved) != 0) return fail("cannot read the terminal's settings");
  g_screen_stop = 0;
  g_screen_resized = 0;
  // The handlers go in before the mode changes, so a SIGINT or SIGTERM from here on cannot end the
  // process while the terminal is raw.
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction action {};
    action.sa_handler = kSignals[i] == SIGWINCH ? note_screen_resized : note_screen_stop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a wait in progress returns at once
    ::sigaction(kSignals[i], &action, &state->old_actions[i]);
  }
  termios raw = state->saved;
  // ISIG stays on, so Ctrl-C still raises SIGINT and reaches the stop handler.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
  // Ctrl-S and Ctrl-Q now arrive as keys, and Enter stays a carriage return (13) instead of
  // becoming a line feed (10).
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
    state->restored = true;
    // The destructor does nothing while restored is true, so the signal actions are put back by
    // hand.
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &state->old_actions[i], nullptr);
    return fail("cannot set the terminal's mode");
  }
  write_all("\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J");
  state->restored = false;
  return FullScreen(std::move(state));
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
