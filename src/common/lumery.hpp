#pragma once

// Where everything lives: the zet home, the directories under it, and the
// perches of the lumery directory. Nothing is cached; every call reads the
// environment and the file system afresh.
//
// The getters that may create a directory fail only with the unrecoverable
// errors of the layout (the home cannot be resolved or a directory cannot be
// created); their message ends with ": " and the cause.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/types.hpp"
#include "common/util/fs.hpp"

namespace lumo {

Result<fs::Path> zet_home();
Result<fs::Path> lumery_dir();
Result<fs::Path> avel_dir();
Result<fs::Path> status_dir();
Result<fs::Path> settings_path();
Result<fs::Path> perch_dir(std::string_view id);
Result<fs::Path> nested_perch_dir(std::string_view parent_id, std::string_view id);
Result<fs::Path> perch_info_path(std::string_view id);
Result<fs::Path> agent_dir(std::string_view name);
Result<fs::Path> agent_info_path(std::string_view name);
Result<fs::Path> seed_path();
Result<fs::Path> session_cache_path();

fs::Path info_path(const fs::Path& perch_dir);
fs::Path ready_path(const fs::Path& perch_dir);

// Not empty, not "." or "..", and free of '/', '\', ':' and NUL.
bool is_valid_perch_id(std::string_view id);

// "{parent}-w{digits}" with a non-empty parent (the last "-w" counts).
bool is_worker_name(std::string_view name);

bool is_nested_avel_perch(const fs::Path& dir);
bool is_nested_worker_perch(const fs::Path& dir);
// The parent directory's final name is exactly "nested".
bool is_nested_path(const fs::Path& dir);

struct PerchEntry {
  std::string id;
  InfoJson info;
  fs::Path dir;
};

// Every flat perch and every perch one level down in a `nested` directory that
// has a readable record, in listing order, without the flat copies of nested ids.
Result<std::vector<PerchEntry>> list_perches();

// Directories directly in the lumery, each followed by the directories in its
// `nested` directory, in listing order.
std::vector<fs::Path> walk_perch_dirs(const fs::Path& lumery);

}  // namespace lumo
