/*
 * Reads environment variables through the wide Windows call and converts them with from_wide, and
 * supplies the fixed Windows answers for the data directory rule, home variable, system name and
 * letter case.
 */
#include <windows.h>

#include <vector>

#include "common/platform/env.hpp"
#include "common/platform/wide_windows.hpp"

namespace lumo::platform {

std::optional<std::string> env_var(const char* name) {
  const std::wstring wide_name = to_wide(name);
  std::vector<wchar_t> buffer(256);
  // A value of 300 characters makes the first call return 301; the buffer grows to 301 and the
  // second call returns 300, which fits. The loop also covers a variable that grows between two
  // calls.
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                                   static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      // Zero is both "not set" and "set to the empty text"; only the first sets an error.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // On success the length leaves out the terminator, so it is below the buffer's size; otherwise
    // it is the size needed.
    if (length < buffer.size()) return from_wide(std::wstring_view(buffer.data(), length));
    buffer.resize(length);  // too small: `length` includes the terminator
  }
}

const DataHomeRule& data_home_rule() {
  static constexpr DataHomeRule kRule{"LOCALAPPDATA",
                                      "zet",
                                      false,
                                      "USERPROFILE",
                                      "AppData/Local/zet",
                                      "LOCALAPPDATA or USERPROFILE must be set on Windows",
                                      "%LOCALAPPDATA%\\zet",
                                      "%USERPROFILE%\\AppData\\Local\\zet"};
  return kRule;
}

const char* user_home_variable() { return "USERPROFILE"; }

const char* system_name() { return "windows"; }

bool file_names_ignore_case() { return true; }

}  // namespace lumo::platform
