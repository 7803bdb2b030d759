#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace lumo::platform {

// True when standard output is an interactive terminal.
bool stdout_is_terminal();

// True when standard input, or standard error, is an interactive terminal.
bool stdin_is_terminal();
bool stderr_is_terminal();

// Makes the standard streams carry bytes unchanged, so that output ends its
// lines with a line feed alone on every system.
void use_binary_standard_streams();

// The program's arguments as the system holds them, in UTF-8 where they are
// valid Unicode; text that is not stays invalid, so it can be refused.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Columns and rows of the terminal standard output writes to; none when it is
// not a terminal.
struct TerminalSize {
  int columns = 0;
  int rows = 0;
};
std::optional<TerminalSize> terminal_size();

// The terminal taken over for a full-screen view: keys read one by one and
// not echoed, the alternate screen shown and the cursor hidden. Everything
// is given back when the object goes away, also after an interrupt,
// termination, quit or hang-up request, which end the view instead of the
// process (see `stop_requested`). A suspension (Ctrl-Z) gives it back
// before the process stops and takes it again when the process goes on;
// the frame is then drawn whole again (`take_resized`). Line ends are
// written as "\r\n".
class FullScreen {
 public:
  // Fails when standard input or output is not a terminal.
  static Result<FullScreen> open();
  FullScreen(FullScreen&&) noexcept;
  FullScreen& operator=(FullScreen&&) noexcept;
  ~FullScreen();

  // Waits up to `timeout` for typed bytes and returns them (empty when none
  // came, or a signal came first). Arrow keys arrive as their escape
  // sequences ("\x1b[A" up, "\x1b[B" down).
  std::string read_keys(std::chrono::milliseconds timeout);

  // Writes `text` to the terminal; false when the terminal failed, or when
  // it stopped taking output and a stop request came meanwhile (a terminal
  // that stopped reading never holds the view past one).
  bool write(std::string_view text);

  // True once an interrupt, termination, quit or hang-up request came.
  bool stop_requested() const;
  // True when the terminal's size changed since the last call.
  bool take_resized();

  struct State;

 private:
  explicit FullScreen(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace lumo::platform
