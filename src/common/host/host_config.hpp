#pragma once

// Where the coding-agent host keeps a user's own settings, by the host's rule,
// for every installer that writes there (hooks, servers).

#include "common/error.hpp"
#include "common/util/fs.hpp"

namespace lumo {

// $CLAUDE_CONFIG_DIR when it is set and not empty, else `.claude` in the
// user's home directory (HOME; on Windows USERPROFILE). Errors: neither can
// be told.
Result<fs::Path> claude_config_dir();

// True when a directory above `program` holds a CMakeCache.txt: the program
// is a build's output, which a rebuild or a clean replaces or removes.
bool inside_build_tree(const fs::Path& program);

}  // namespace lumo
