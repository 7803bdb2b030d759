#include <windows.h>

#include <string>

#include "common/platform/wide_windows.hpp"
#include "support/program_search.hpp"

namespace lumo::testing_support {

bool can_run_program(const char* name) {
  const std::wstring program = platform::to_wide(name);
  if (program.empty()) return false;
  wchar_t found[MAX_PATH];
  const DWORD length = ::SearchPathW(nullptr, program.c_str(), L".exe", MAX_PATH, found, nullptr);
  return length > 0 && length < MAX_PATH;
}

}  // namespace lumo::testing_support

namespace lumo::testing_support {

std::string own_program() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return "";
    if (length < path.size()) {
      path.resize(length);
      return platform::from_wide(path);
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace lumo::testing_support
