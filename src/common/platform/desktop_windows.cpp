/*
 * Asks Windows for the user's name and hands a page to the shell, reporting failure as an empty
 * optional or an error Result.
 */
#include <windows.h>
#include <shellapi.h>

#include <vector>

#include "common/platform/desktop.hpp"
#include "common/platform/wide_windows.hpp"

namespace lumo::platform {

std::optional<std::string> user_name() {
  std::vector<wchar_t> buffer(257);
  DWORD size = static_cast<DWORD>(buffer.size());
  // On success `size` counts the terminator: "anna" gives 5, and 1 means an empty name.
  if (!::GetUserNameW(buffer.data(), &size) || size <= 1) return std::nullopt;
  return from_wide(std::wstring_view(buffer.data(), size - 1));
}

Result<void> open_in_browser(const std::filesystem::path& page) {
  const std::wstring target = page.wstring();
  const auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success as a value above 32.
  if (result <= 32) return fail("the desktop could not open the page: " + system_message(::GetLastError()));
  return {};
}

}  // namespace lumo::platform
