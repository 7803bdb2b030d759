#pragma once

#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/util/fs.hpp"

namespace lumo::platform {

// The variable's value, or nothing when it is not set. The value is UTF-8 when
// the system's text is valid Unicode; callers that need text check it.
std::optional<std::string> env_var(const char* name);

// The per-user data directory under which the zet home lives when ZET_HOME is
// not used, already joined with "zet". An error names the variables needed.
Result<fs::Path> default_zet_home();

// The user's home directory ($HOME; on Windows %USERPROFILE%), where
// per-user settings of other programs live. An error names the variable.
Result<fs::Path> user_home();

}  // namespace lumo::platform
