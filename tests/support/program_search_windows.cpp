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
