#include "common/lumery.hpp"

#include "common/platform/env.hpp"
#include "common/util/utf8.hpp"

namespace lumo {
namespace {

// Creates `dir` with its parents unless something exists there already.
Result<fs::Path> ensure_exists(fs::Path dir, std::string_view failure) {
  if (fs::exists(dir)) return dir;
  if (auto made = fs::create_directories(dir); !made) {
    return fail(std::string(failure) + ": " + made.error().message);
  }
  return dir;
}

Result<fs::Path> home_subdir(const fs::Path& relative, std::string_view failure) {
  auto home = zet_home();
  TRY(home);
  return ensure_exists(*home / relative, failure);
}

}  // namespace

namespace {

// The home itself may be reached through links; below its own directories
// nothing is (see fs::guard_below).
Result<fs::Path> guarded(Result<fs::Path> home) {
  if (home) fs::guard_below(*home);
  return home;
}

}  // namespace

Result<fs::Path> zet_home() {
  if (auto value = platform::env_var("ZET_HOME"); value && !value->empty()) {
    // A home the caller named but that cannot be used must never turn into
    // the default one: that could be the real home a test or script avoids.
    if (!utf8::is_valid(*value)) {
      return fail("Failed to create ZET_HOME directory: ZET_HOME is not valid Unicode");
    }
    return guarded(ensure_exists(fs::to_path(*value), "Failed to create ZET_HOME directory"));
  }
  auto home = platform::default_zet_home();
  TRY(home);
  return guarded(ensure_exists(*home, "Failed to create zet home directory"));
}

Result<fs::Path> lumery_dir() { return home_subdir("lumery", "Failed to create lumery directory"); }

Result<fs::Path> avel_dir() {
  return home_subdir(fs::Path("avels") / "tracked", "Failed to create avel directory");
}

Result<fs::Path> status_dir() { return home_subdir("status", "Failed to create status directory"); }

Result<fs::Path> settings_path() {
  auto home = zet_home();
  TRY(home);
  return *home / "settings.json";
}

Result<fs::Path> perch_dir(std::string_view id) {
  auto lumery = lumery_dir();
  TRY(lumery);
  return *lumery / fs::to_path(id);
}

Result<fs::Path> nested_perch_dir(std::string_view parent_id, std::string_view id) {
  auto lumery = lumery_dir();
  TRY(lumery);
  return *lumery / fs::to_path(parent_id) / "nested" / fs::to_path(id);
}

Result<fs::Path> agent_dir(std::string_view name) {
  auto avels = avel_dir();
  TRY(avels);
  return *avels / "agents" / fs::to_path(name);
}

Result<fs::Path> agent_info_path(std::string_view name) {
  auto dir = agent_dir(name);
  TRY(dir);
  return *dir / "info.json";
}

Result<fs::Path> seed_path() {
  auto avels = avel_dir();
  TRY(avels);
  return *avels / "seed";
}

Result<fs::Path> session_cache_path() {
  auto lumery = lumery_dir();
  TRY(lumery);
  return *lumery / ".session-cache";
}

}  // namespace lumo
