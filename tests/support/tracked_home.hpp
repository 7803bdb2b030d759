#pragma once

// A scratch home with real git repositories in its tracked directory: a bare
// seed and worktrees linked to it, laid out as the tool's other commands do.
// git runs with neither the user's nor the system's configuration.

#include <memory>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/scratch_home.hpp"

namespace lumo::testing_support {

class TrackedHome : public ScratchHome {
 protected:
  void SetUp() override;
  void TearDown() override;

  stdfs::path tracked() const { return home() / "avels" / "tracked"; }
  stdfs::path seed() const { return tracked() / "seed"; }

  // Runs git (generous deadline) and returns its trimmed output; a failure fails the test.
  std::string git(const std::vector<std::string>& arguments);

  // A bare seed whose main branch holds one commit with a.txt, b.txt and c.txt.
  void init_seed();
  // A worktree at tracked()/{dir}/{name} on a new branch {branch} from main.
  stdfs::path add_worktree(const std::string& dir, const std::string& name, const std::string& branch);
  // `count` more commits on the worktree's branch.
  void commit(const stdfs::path& worktree, int count);

  // A private search path holding only an executable `git` with `script` as its body.
  void use_stand_in_git(const std::string& script);

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace lumo::testing_support
