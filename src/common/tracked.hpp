#pragma once

// Inspection of the tracked directory: the bare seed repository and the agent
// and project worktrees linked to it. Nothing here changes the repository.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/lumery.hpp"

namespace lumo {

// One record of git's porcelain worktree listing.
struct WorktreeEntry {
  std::string path;                   // as git printed it
  std::optional<std::string> branch;  // full reference; none when detached or bare
  bool bare = false;
  bool prunable = false;  // the worktree's directory is gone

  bool operator==(const WorktreeEntry&) const = default;
};

enum class WorktreeKind { Agent, Project, Seed };

struct WorktreeState {
  enum class Kind {
    Clean,  // no uncommitted change and no commit beyond the first
    Dirty,  // `count` changed paths
    Local,  // `count` commits beyond the first
  };
  Kind kind = Kind::Clean;
  std::uint64_t count = 0;

  bool operator==(const WorktreeState&) const = default;
};

struct WorktreeRow {
  WorktreeKind kind;
  std::string name;    // from the branch; empty for the seed
  std::string branch;  // without "refs/heads/"; empty for the seed
  WorktreeState state;

  bool operator==(const WorktreeRow&) const = default;
};

struct TrackedStatus {
  std::vector<WorktreeRow> worktrees;  // in git's listing order
  std::vector<std::string> orphans;    // names of stale worktree records
  bool seed_initialized = false;       // HEAD exists in the seed
  bool git_missing = false;            // git cannot be started
};

// Inspects the tracked directory with git, each run under the standard
// deadline. A git run that fails or times out reads as empty output; only a
// git that cannot be started is reported (as `git_missing`). The error half
// carries only the unrecoverable layout error of the tracked directory.
Result<TrackedStatus> tracked_status(const Home& home);

// Entries of a porcelain worktree listing (LF or CRLF line ends); records
// without a "worktree" line are dropped.
std::vector<WorktreeEntry> parse_worktree_list(std::string_view text);

// refs/heads/a-{name} is an agent's branch and refs/heads/p-{name} a project's;
// any other reference, or an empty name, gives none.
std::optional<std::pair<WorktreeKind, std::string>> parse_worktree_branch(std::string_view ref);

// Names of the "Removing worktrees/{name}: {reason}" lines, repeats included.
std::vector<std::string> parse_prune_dry_run(std::string_view text);

}  // namespace lumo
