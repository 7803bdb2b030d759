#pragma once

// The process environment, and the variables each system uses for a user's
// own directories. Deciding which directory to use is left to the caller.

#include <optional>
#include <string>

namespace lumo::platform {

// The variable's value, or nothing when it is not set. The value is UTF-8 when
// the system's text is valid Unicode; callers that need text check it.
std::optional<std::string> env_var(const char* name);

// Where this system keeps a user's data: the preferred variable (taken when
// set, not empty and, where `preferred_must_start_with_slash`, an absolute
// POSIX path) with `preferred_below` appended, else the fallback variable
// with `fallback_below` appended. `failure` opens the error when neither can
// be used. Paths below use '/' between names. The help texts name the two
// directories as this system's users write them (`preferred_shown`,
// `fallback_shown`), so the rule and its words are kept in one place.
struct DataHomeRule {
  const char* preferred;
  const char* preferred_below;
  bool preferred_must_start_with_slash;
  const char* fallback;
  const char* fallback_below;
  const char* failure;
  const char* preferred_shown;  // "$XDG_DATA_HOME/zet"; on Windows "%LOCALAPPDATA%\zet"
  const char* fallback_shown;   // "~/.local/share/zet"; on Windows "%USERPROFILE%\AppData\Local\zet"
};
const DataHomeRule& data_home_rule();

// The variable that names the user's home directory ("HOME"; on Windows
// "USERPROFILE"), where per-user settings of other programs live.
const char* user_home_variable();

// The name of the system this build runs on, in lower case ("linux";
// "windows"), written into records so that a home shared by two systems (a
// Windows host and agents in WSL) tells whose process ids a record holds.
const char* system_name();

// True where the file system takes names that differ only in letter case for
// one name (Windows): a path spelled in other case may reach an existing
// file, and only a listing tells the name as it is stored.
bool file_names_ignore_case();

}  // namespace lumo::platform
