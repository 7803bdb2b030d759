#pragma once

// The doctor's sync check: the sync state, the stale rebase states sync
// recovered from, and, while sync is enabled and struggling, every avel worktree.

#include <chrono>
#include <string>
#include <vector>

#include "common/tracked.hpp"
#include "common/util/utc_time.hpp"
#include "common/util/fs.hpp"
#include "lumo/doctor/check_record.hpp"

namespace lumo {

// "sync", then "sync:recovered-aborts" when sync recovered from any, then
// while enabled "sync:branches" or one "sync:{kind}:{branch}" per worktree.
// `fix` is ignored.
CheckRecords check_sync(const Home& home, bool fix);

struct AvelWorktree {
  fs::Path path;
  WorktreeKind kind;  // Agent for `agents`, Project for `projects`
};

// Directories holding a `.git` entry directly inside `agents`, then inside
// `projects` of the avel directory, each in listing order. A directory that
// cannot be listed contributes nothing.
Result<std::vector<AvelWorktree>> list_avel_worktrees();

}  // namespace lumo
