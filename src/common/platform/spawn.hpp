#pragma once

// Running an outside program to its end and collecting what it printed.
//
// The program is found on the search path and started directly, never through
// a shell. Its standard output and standard error are read together, so that
// neither pipe can fill up and stall it. With a deadline, the program itself
// (not what it started) is killed once the deadline passes. The call returns
// only after the program has exited and been reaped: no child process and no
// helper outlives it.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumo::platform {

struct RunRequest {
  std::string program;  // a name looked up on the search path
  std::vector<std::string> arguments;
  // Written to standard input, which is then closed; none: the null device.
  std::optional<std::string> input;
  // None: wait for the program however long it takes.
  std::optional<std::chrono::milliseconds> timeout;
  // False: standard error goes to the null device and is not collected.
  bool capture_stderr = true;
};

struct RunOutput {
  bool success = false;    // exited by itself with status 0
  int exit_code = -1;      // the status it exited with by itself; -1 when killed
  bool timed_out = false;  // killed at the deadline; the output is partial
  std::string out;         // raw bytes
  std::string err;         // raw bytes
};

struct RunError {
  enum class Kind {
    NotStarted,  // the program could not be started (most often: not found)
    Io,          // waiting for it or reading its output failed
  };
  Kind kind;
  std::string text;  // the system's description of the cause
};

std::expected<RunOutput, RunError> run_program(const RunRequest& request);

// Runs the program at `path` (an absolute path, not looked up) with
// `arguments` in place of this process, with the same standard streams and
// environment: on POSIX the process becomes that program; on Windows it
// starts the program, waits for it and exits with its status. Returns only
// when the program could not be started, with the system's description.
std::string replace_process(const std::filesystem::path& path, const std::vector<std::string>& arguments);

// The name the system gives this machine; none when it has none or cannot say.
std::optional<std::string> host_name();

}  // namespace lumo::platform
