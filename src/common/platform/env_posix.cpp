#include <cstdlib>

#include "common/platform/env.hpp"
#include "common/util/utf8.hpp"

namespace lumo::platform {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<fs::Path> default_zet_home() {
  if (auto xdg = env_var("XDG_DATA_HOME");
      xdg && !xdg->empty() && utf8::is_valid(*xdg) && (*xdg)[0] == '/') {
    return fs::to_path(*xdg) / "zet";
  }
  const auto home = env_var("HOME");
  if (home && utf8::is_valid(*home)) return fs::to_path(*home) / ".local" / "share" / "zet";
  return fail(std::string("XDG_DATA_HOME or HOME must be set: ") +
              (home ? "HOME is not valid Unicode" : "HOME is not set"));
}

Result<fs::Path> user_home() {
  const auto home = env_var("HOME");
  if (!home || home->empty() || !utf8::is_valid(*home)) return fail("HOME must be set to the home directory");
  return fs::to_path(*home);
}

}  // namespace lumo::platform
