#pragma once

// Where everything lives: the zet home and the standard directories and files
// under it. Nothing is cached; every call reads the environment and the file
// system afresh. Everything about one perch is in perch.hpp.
//
// The getters that may create a directory fail only with the unrecoverable
// errors of the layout (the home cannot be resolved or a directory cannot be
// created); their message ends with ": " and the cause.

#include <string_view>

#include "common/error.hpp"
#include "common/util/fs.hpp"

namespace lumo {

Result<fs::Path> zet_home();
Result<fs::Path> lumery_dir();
Result<fs::Path> avel_dir();
Result<fs::Path> status_dir();
Result<fs::Path> settings_path();

// The flat perch directory of `id` in the lumery, and the directory of `id`
// nested under the perch of `parent_id`. Which one a perch uses is decided by
// `resolve_perch_dir` (perch.hpp).
Result<fs::Path> perch_dir(std::string_view id);
Result<fs::Path> nested_perch_dir(std::string_view parent_id, std::string_view id);

Result<fs::Path> agent_dir(std::string_view name);
Result<fs::Path> agent_info_path(std::string_view name);
Result<fs::Path> seed_path();
Result<fs::Path> session_cache_path();

}  // namespace lumo
