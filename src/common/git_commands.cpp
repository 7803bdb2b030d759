#include "common/git_commands.hpp"

namespace lumo::git_commands {

Arguments version() { return {"--version"}; }

Arguments list_worktrees(const fs::Path& seed) {
  return {"-C", fs::path_text(seed), "worktree", "list", "--porcelain"};
}

Arguments count_changes(std::string_view worktree) {
  return {"-C", std::string(worktree), "status", "--porcelain"};
}

Arguments count_commits(std::string_view worktree) {
  return {"-C", std::string(worktree), "rev-list", "--count", "HEAD"};
}

Arguments list_stale_records(const fs::Path& seed) {
  return {"-C", fs::path_text(seed), "worktree", "prune", "--dry-run", "--verbose"};
}

Arguments prune(const fs::Path& seed) {
  return {"-C", fs::path_text(seed), "worktree", "prune", "--expire=now"};
}

}  // namespace lumo::git_commands
