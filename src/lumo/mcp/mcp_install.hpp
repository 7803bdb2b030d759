#pragma once

// Adding `lumo mcp` to the host's lists of tool servers and taking it out
// again: the project's `.mcp.json`, or the host's own file (`.claude.json`
// in its configuration directory) for the user and for this directory. Only
// the entry named "lumo" is touched; every other member keeps its value and
// place, and installing twice changes nothing the second time.

#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "common/util/fs.hpp"

namespace lumo::mcp {

enum class ServerScope { User, Project, Local };

struct ServerListChange {
  fs::Path path;
  bool changed = false;
  std::string text;  // the file's content after the change
};

// The server entry for `program` (the absolute path of lumo) is written to,
// or removed from, the file of the scope; `project_dir` is the directory the
// project and local scopes are about. Unless `dry_run`, the file is
// replaced whole through a temporary file (a new one is private; a replaced
// one keeps its permissions). A link, a file that is not a plain file, one
// too large or not a JSON object is left untouched and is an error; so is a
// "lumo" entry that runs another program, on removal.
// With `channel`, the entry runs `lumo mcp --channel`.
Result<ServerListChange> change_server_list(ServerScope scope, const fs::Path& program, const fs::Path& project_dir,
                                            bool install, bool dry_run, bool channel = false);

// The file `change_server_list` edits for the scope.
Result<fs::Path> server_list_path(ServerScope scope, const fs::Path& project_dir);


}  // namespace lumo::mcp
