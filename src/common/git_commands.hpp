#pragma once

// Every git command line the tool runs, in one place. {seed} is the seed
// repository's path as text; {worktree} a worktree path as git's own listing
// printed it. The tool relies on these lines and on nothing else of git.

#include <string>
#include <string_view>
#include <vector>

#include "common/util/fs.hpp"

namespace lumo::git_commands {

using Arguments = std::vector<std::string>;

// `--version`: only whether git starts at all matters.
Arguments version();
// `-C {seed} worktree list --porcelain`: one blank-line separated record per worktree.
Arguments list_worktrees(const fs::Path& seed);
// `-C {worktree} status --porcelain`: one non-empty line per changed path.
Arguments count_changes(std::string_view worktree);
// `-C {worktree} rev-list --count HEAD`: the number of commits reachable from HEAD.
Arguments count_commits(std::string_view worktree);
// `-C {seed} worktree prune --dry-run --verbose`: names the stale worktree records, deletes nothing.
Arguments list_stale_records(const fs::Path& seed);
// `-C {seed} worktree prune --expire=now`: deletes the stale worktree records.
Arguments prune(const fs::Path& seed);

}  // namespace lumo::git_commands
