/*
 * Answers environment questions on POSIX systems: a variable's value, the fixed rule for the data
 * directory, and the system's name as uname gives it.
 */
#include <sys/utsname.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "common/platform/env.hpp"

namespace lumo::platform {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // The copy outlives later changes to the environment. A variable set to nothing gives an empty
  // string, not nullopt.
  return std::string(value);
}

const DataHomeRule& data_home_rule() {
  static constexpr DataHomeRule kRule{"XDG_DATA_HOME",
                                      "zet",
                                      true,
                                      "HOME",
                                      ".local/share/zet",
                                      "XDG_DATA_HOME or HOME must be set",
                                      "$XDG_DATA_HOME/zet",
                                      "~/.local/share/zet"};
  return kRule;
}

const char* user_home_variable() { return "HOME"; }

const char* system_name() {
  // Built once, on the first call, so the returned pointer stays valid for later callers; "Linux"
  // becomes "linux".
  static const std::string kName = [] {
    utsname names{};
    std::string name = ::uname(&names) == 0 ? names.sysname : "posix";
    // tolower must not be given a negative value, hence the step through unsigned char.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
  }();
  return kName.c_str();
}

bool file_names_ignore_case() { return false; }

}  // namespace lumo::platform
