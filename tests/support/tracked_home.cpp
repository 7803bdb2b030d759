/*
 * Builds real git repositories under a scratch home and pins the environment git runs in. SetUp
 * must come first, since it sets the identity that commits need; init_seed then supplies the main
 * branch that add_worktree starts from, and commit adds to a worktree made that way. Git commands
 * go through one helper, which records a failure and lets the test carry on.
 */
#include "support/tracked_home.hpp"

#include <chrono>

#include "common/git.hpp"

namespace lumo::testing_support {
namespace {

constexpr std::chrono::seconds kSetupTimeout{30};

}  // namespace

void TrackedHome::SetUp() {
  ScratchHome::SetUp();
  // Each variable is put back after the test; PATH keeps its value, so that
  // tests may point it elsewhere.
  const std::pair<const char*, const char*> isolation[] = {
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_AUTHOR_NAME", "Test"},
      {"GIT_AUTHOR_EMAIL", "test@example.invalid"},
      {"GIT_COMMITTER_NAME", "Test"},
      {"GIT_COMMITTER_EMAIL", "test@example.invalid"},
      {"PATH", nullptr},
  };
  // A null value means the variable's present value is set again, so PATH gets an entry in `env_`
  // too.
  for (const auto& [name, value] : isolation) {
    env_.push_back(std::make_unique<ScopedEnv>(
        name, value ? std::optional<std::string>(value) : platform::env_var(name)));
  }
  stdfs::create_directories(tracked());
}

// Undoes SetUp in reverse: variables go back newest first, and the base class is torn down last.
void TrackedHome::TearDown() {
  while (!env_.empty()) env_.pop_back();
  ScratchHome::TearDown();
}

// On failure the result is an empty string, the same as for a command that prints nothing.
std::string TrackedHome::git(const std::vector<std::string>& arguments) {
  auto out = run_git(arguments, std::nullopt, kSetupTimeout);
  if (!out) {
    std::string line;
    for (const auto& a : arguments) line += " " + a;
    ADD_FAILURE() << "git" << line << ": " << to_string(out.error());
    return {};
  }
  return *out;
}

// A bare repository has no working tree to commit in, so the first commit is made in a temporary
// clone and pushed. HEAD:main names the target branch whatever the clone's own branch is called.
void TrackedHome::init_seed() {
  git({"init", "--quiet", "--bare", "--initial-branch=main", seed().string()});
  const stdfs::path first = root() / "first";
  git({"clone", "--quiet", seed().string(), first.string()});
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) write_file(first / name, std::string(name) + "\n");
  git({"-C", first.string(), "add", "."});
  git({"-C", first.string(), "commit", "--quiet", "-m", "first"});
  git({"-C", first.string(), "push", "--quiet", "origin", "HEAD:main"});
  stdfs::remove_all(first);
}

// The branch must be new, as -b refuses an existing one; the path is returned even when git fails.
stdfs::path TrackedHome::add_worktree(const std::string& dir, const std::string& name,
                                      const std::string& branch) {
  const stdfs::path path = tracked() / dir / name;
  git({"-C", seed().string(), "worktree", "add", "--quiet", "-b", branch, path.string(), "main"});
  return path;
}

// Empty commits leave the files untouched. Numbering restarts on each call: a count of 2 gives
// "local 0" and "local 1".
void TrackedHome::commit(const stdfs::path& worktree, int count) {
  for (int i = 0; i < count; ++i) {
    git({"-C", worktree.string(), "commit", "--quiet", "--allow-empty", "-m", "local " + std::to_string(i)});
  }
}

// With PATH reduced to this one directory, the script can use shell builtins or absolute paths,
// but finds no other program by name.
void TrackedHome::use_stand_in_git(const std::string& script) {
  const stdfs::path bin = root() / "bin";
  stdfs::create_directories(bin);
  write_file(bin / "git", "#!/bin/sh\n" + script + "\n");
  stdfs::permissions(bin / "git", stdfs::perms::owner_all);
  set_env("PATH", bin.string());
}

}  // namespace lumo::testing_support
