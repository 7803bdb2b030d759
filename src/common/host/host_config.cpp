/*
 * Locates the host's settings directory and recognizes programs that lie inside a build tree.
 */
#include "common/host/host_config.hpp"

#include "common/lumery.hpp"
#include "common/platform/env.hpp"

namespace lumo {

Result<fs::Path> claude_config_dir() {
  if (const auto dir = platform::env_var("CLAUDE_CONFIG_DIR"); dir && !dir->empty()) return fs::to_path(*dir);
  TRY_ASSIGN(const fs::Path home, user_home_dir());
  return home / ".claude";
}

bool inside_build_tree(const fs::Path& program) {
  for (fs::Path dir = program.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::kind(dir / "CMakeCache.txt") == fs::Kind::File) return true;
    // A root is its own parent, so without this the loop would never end for an absolute path.
    if (dir == dir.parent_path()) break;
  }
  return false;
}

}  // namespace lumo
