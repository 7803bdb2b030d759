#pragma once

// The built `lumo` started with pipes on its standard input and output, for
// tests that hold a conversation with it (the tool server): lines are
// written to it and its lines read back within a deadline; standard error
// goes to a file. The destructor closes its input and ends it if it still
// runs.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumo::testing_support {

class PipedProgram {
 public:
  // None when it could not be started.
  static std::unique_ptr<PipedProgram> start(const std::vector<std::string>& args, const std::string& err_path);
  virtual ~PipedProgram() = default;

  // Writes the text as it is; false when the program no longer reads.
  virtual bool write(const std::string& text) = 0;
  // The next line without its line feed; none at the end of the output or
  // when none came within `limit`.
  virtual std::optional<std::string> read_line(std::chrono::milliseconds limit) = 0;
  // Closes the program's standard input.
  virtual void close_input() = 0;
  // Stops reading the program's standard output: its writes fail from then
  // on, and read_line reads nothing more.
  virtual void close_output() = 0;
  // The exit status once it exited within `limit` (-1: ended otherwise).
  virtual std::optional<int> wait(std::chrono::milliseconds limit) = 0;
  // The process id (for memory readings).
  virtual long pid() const = 0;
};

}  // namespace lumo::testing_support
