#include <windows.h>

#include <vector>

#include "common/platform/env.hpp"
#include "common/platform/wide_windows.hpp"
#include "common/util/utf8.hpp"

namespace lumo::platform {

std::optional<std::string> env_var(const char* name) {
  const std::wstring wide_name = to_wide(name);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                                   static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      // Zero is both "not set" and "set to the empty text"; only the first sets an error.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < buffer.size()) return from_wide(std::wstring_view(buffer.data(), length));
    buffer.resize(length);  // too small: `length` includes the terminator
  }
}

Result<fs::Path> default_zet_home() {
  if (auto local = env_var("LOCALAPPDATA"); local && !local->empty() && utf8::is_valid(*local)) {
    return fs::to_path(*local) / "zet";
  }
  const auto profile = env_var("USERPROFILE");
  if (profile && utf8::is_valid(*profile)) return fs::to_path(*profile) / "AppData" / "Local" / "zet";
  return fail(std::string("LOCALAPPDATA or USERPROFILE must be set on Windows: ") +
              (profile ? "USERPROFILE is not valid Unicode" : "USERPROFILE is not set"));
}

Result<fs::Path> user_home() {
  const auto home = env_var("USERPROFILE");
  if (!home || home->empty() || !utf8::is_valid(*home)) return fail("USERPROFILE must be set to the home directory");
  return fs::to_path(*home);
}

}  // namespace lumo::platform
