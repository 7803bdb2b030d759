#pragma once

// The one place that starts git: a run under a hard deadline whose every way
// of going wrong is a GitError, and the name of this machine.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace lumo {

struct GitError {
  enum class Kind {
    SpawnFailed,  // git could not be started (most often: not on the search path)
    TimedOut,     // git outlasted the deadline and was killed
    NonZeroExit,  // git ran to its end and reported failure
    Io,           // waiting for git or reading its output failed
  };
  Kind kind;
  // NonZeroExit: git's standard error as printed (decoded, untrimmed);
  // Io: the system's description of the failure; otherwise empty.
  std::string detail;

  bool operator==(const GitError&) const = default;
};

// "git: spawn failed (binary missing?)", "git: timed out",
// "git: nonzero exit: {stderr, trimmed}" or "git: io error: {text}".
std::string to_string(const GitError& error);

using GitResult = std::expected<std::string, GitError>;

// The deadline of every git run the tool makes.
inline constexpr std::chrono::milliseconds kGitTimeout{500};

// Runs git from the search path with `arguments`, in the caller's working
// directory and environment. On success: git's standard output decoded as
// UTF-8 (invalid bytes become U+FFFD) without leading and trailing whitespace.
// Past `timeout` git itself is killed and the run is TimedOut, whatever it printed.
GitResult run_git(const std::vector<std::string>& arguments, const std::optional<std::string>& input,
                  std::chrono::milliseconds timeout);

// The runs the tool makes: no input, the standard deadline.
GitResult run_git(const std::vector<std::string>& arguments);

// COMPUTERNAME when set to non-empty text, else the system's host name, else "unknown".
std::string machine_name();

}  // namespace lumo
