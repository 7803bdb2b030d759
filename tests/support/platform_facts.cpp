#include "support/platform_facts.hpp"

#include <system_error>

namespace lumo::testing_support {

bool can_create_symlinks(const std::filesystem::path& dir) {
  const std::filesystem::path link = dir / ".symlink-probe";
  std::error_code ec;
  std::filesystem::create_directory_symlink(dir, link, ec);
  if (ec) return false;
  std::filesystem::remove(link, ec);
  return true;
}

bool names_are_case_sensitive(const std::filesystem::path& dir) {
  const std::filesystem::path lower = dir / ".case-probe";
  std::error_code ec;
  std::filesystem::create_directory(lower, ec);
  const bool sensitive = !std::filesystem::exists(dir / ".CASE-PROBE", ec);
  std::filesystem::remove(lower, ec);
  return sensitive;
}

}  // namespace lumo::testing_support
