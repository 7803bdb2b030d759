#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <initializer_list>

#include "common/platform/terminal.hpp"
#include "common/platform/wide_windows.hpp"

namespace lumo::platform {

// Only a console has a console mode; the null device and pipes do not.
namespace {

bool is_console(DWORD which) {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

}  // namespace

bool stdout_is_terminal() { return is_console(STD_OUTPUT_HANDLE); }
bool stdin_is_terminal() { return is_console(STD_INPUT_HANDLE); }
bool stderr_is_terminal() { return is_console(STD_ERROR_HANDLE); }

// Text mode would turn every line feed written into a carriage return and a
// line feed, and drop carriage returns that are read.
void use_binary_standard_streams() {
  for (std::FILE* stream : {stdin, stdout, stderr}) ::_setmode(::_fileno(stream), _O_BINARY);
}

// The narrow argv holds the arguments in the system's code page, where
// characters it lacks are already lost; the wide command line has them all.
std::vector<std::string> command_line_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(from_wide(wide[i]));
  ::LocalFree(wide);
  return arguments;
}

std::optional<TerminalSize> terminal_size() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) return std::nullopt;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
  if (columns <= 0 || rows <= 0) return std::nullopt;
  return TerminalSize{columns, rows};
}

namespace {

std::atomic<bool> g_screen_stop{false};

BOOL WINAPI note_screen_stop(DWORD) {
  g_screen_stop = true;
  return TRUE;
}

void write_console(HANDLE out, const char* text) {
  DWORD written = 0;
  ::WriteFile(out, text, static_cast<DWORD>(std::char_traits<char>::length(text)), &written, nullptr);
}

}  // namespace

struct FullScreen::State {
  HANDLE in = nullptr;
  HANDLE out = nullptr;
  DWORD in_mode = 0;
  DWORD out_mode = 0;
  UINT out_code_page = 0;
  bool resized = false;
  // Until open() has taken the terminal over, there is nothing to give back.
  bool restored = true;

  void restore() {
    if (restored) return;
    restored = true;
    write_console(out, "\x1b[?25h\x1b[?1049l");
    ::SetConsoleMode(in, in_mode);
    ::SetConsoleMode(out, out_mode);
    if (out_code_page != 0) ::SetConsoleOutputCP(out_code_page);
    ::SetConsoleCtrlHandler(note_screen_stop, FALSE);
  }
  ~State() { restore(); }
};

FullScreen::FullScreen(std::unique_ptr<State> state) : state_(std::move(state)) {}
FullScreen::FullScreen(FullScreen&&) noexcept = default;
FullScreen& FullScreen::operator=(FullScreen&&) noexcept = default;
FullScreen::~FullScreen() = default;

Result<FullScreen> FullScreen::open() {
  auto state = std::make_unique<State>();
  state->in = ::GetStdHandle(STD_INPUT_HANDLE);
  state->out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (!::GetConsoleMode(state->in, &state->in_mode) || !::GetConsoleMode(state->out, &state->out_mode)) {
    return fail("standard input and output must be a console");
  }
  // Virtual-terminal sequences both ways: the same screen control as
  // elsewhere, and arrow keys as their escape sequences.
  if (!::SetConsoleMode(state->out, state->out_mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
    return fail("this console does not take virtual-terminal sequences");
  }
  if (!::SetConsoleMode(state->in, ENABLE_WINDOW_INPUT | ENABLE_VIRTUAL_TERMINAL_INPUT)) {
    ::SetConsoleMode(state->out, state->out_mode);
    return fail("this console cannot give keys one by one");
  }
  // The frame is UTF-8, and its widths are counted in characters: the
  // console must not read its bytes in another code page.
  state->out_code_page = ::GetConsoleOutputCP();
  if (state->out_code_page != CP_UTF8 && !::SetConsoleOutputCP(CP_UTF8)) state->out_code_page = 0;
  g_screen_stop = false;
  ::SetConsoleCtrlHandler(note_screen_stop, TRUE);
  write_console(state->out, "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J");
  state->restored = false;
  return FullScreen(std::move(state));
}

std::string FullScreen::read_keys(std::chrono::milliseconds timeout) {
  State& s = *state_;
  if (::WaitForSingleObject(s.in, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return {};
  INPUT_RECORD records[64];
  DWORD count = 0;
  if (!::ReadConsoleInputW(s.in, records, 64, &count)) {
    g_screen_stop = true;
    return {};
  }
  std::wstring typed;
  for (DWORD i = 0; i < count; ++i) {
    if (records[i].EventType == WINDOW_BUFFER_SIZE_EVENT) s.resized = true;
    if (records[i].EventType != KEY_EVENT || !records[i].Event.KeyEvent.bKeyDown) continue;
    const wchar_t c = records[i].Event.KeyEvent.uChar.UnicodeChar;
    if (c == 3) g_screen_stop = true;  // Ctrl-C, which this input mode hands over as a key
    if (c != 0) typed += c;
  }
  return from_wide(typed);
}

bool FullScreen::write(std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    if (!::WriteFile(state_->out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0) {
      return false;
    }
    text.remove_prefix(written);
  }
  return true;
}

bool FullScreen::stop_requested() const { return g_screen_stop; }

bool FullScreen::take_resized() {
  const bool resized = state_->resized;
  state_->resized = false;
  return resized;
}

}  // namespace lumo::platform
