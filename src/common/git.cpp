#include "common/git.hpp"

#include "common/platform/env.hpp"
#include "common/platform/spawn.hpp"
#include "common/text/utf8.hpp"

namespace lumo {
namespace {

std::string trimmed(std::string_view text) { return std::string(utf8::trim_unicode_whitespace(text)); }

GitError from_run_error(const platform::RunError& error) {
  if (error.kind == platform::RunError::Kind::NotStarted) return GitError{GitError::Kind::SpawnFailed, {}};
  return GitError{GitError::Kind::Io, error.text};
}

}  // namespace

std::string to_string(const GitError& error) {
  switch (error.kind) {
    case GitError::Kind::SpawnFailed:
      return "git: spawn failed (binary missing?)";
    case GitError::Kind::TimedOut:
      return "git: timed out";
    case GitError::Kind::NonZeroExit:
      return "git: nonzero exit: " + trimmed(error.detail);
    case GitError::Kind::Io:
      return "git: io error: " + error.detail;
  }
  return "git: io error: " + error.detail;
}

GitResult run_git(const std::vector<std::string>& arguments, const std::optional<std::string>& input,
                  std::chrono::milliseconds timeout) {
  const platform::RunRequest request{"git", arguments, input, timeout, true};
  auto run = platform::run_program(request);
  if (!run) return std::unexpected(from_run_error(run.error()));
  if (run->timed_out) return std::unexpected(GitError{GitError::Kind::TimedOut, {}});
  if (!run->success)
    return std::unexpected(GitError{GitError::Kind::NonZeroExit, utf8::decode_lossy(run->err)});
  return trimmed(utf8::decode_lossy(run->out));
}

GitResult run_git(const std::vector<std::string>& arguments) {
  return run_git(arguments, std::nullopt, kGitTimeout);
}

std::string machine_name() {
  if (auto name = platform::env_var("COMPUTERNAME"); name && !name->empty() && utf8::is_valid(*name)) {
    return *name;
  }
  if (auto host = platform::host_name()) {
    std::string name = trimmed(utf8::decode_lossy(*host));
    if (!name.empty()) return name;
  }
  return "unknown";
}

}  // namespace lumo
