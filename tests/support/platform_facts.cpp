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

}  // namespace lumo::testing_support
