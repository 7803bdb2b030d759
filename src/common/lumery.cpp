#include "common/lumery.hpp"

#include <filesystem>
#include <system_error>

#include "common/platform/env.hpp"
#include "common/text/utf8.hpp"

namespace lumo {
namespace {

constexpr std::string_view kLumeryFailure = "Failed to create lumery directory";


}  // namespace

fs::Path joined_below(const fs::Path& base, std::string_view below) {
  fs::Path path = base;
  while (!below.empty()) {
    const auto end = below.find('/');
    path /= fs::to_path(below.substr(0, end));
    below.remove_prefix(end == std::string_view::npos ? below.size() : end + 1);
  }
  return path;
}

Result<fs::Path> default_home_dir() {
  const platform::DataHomeRule& rule = platform::data_home_rule();
  if (auto preferred = platform::env_var(rule.preferred);
      preferred && !preferred->empty() && utf8::is_valid(*preferred) &&
      (!rule.preferred_must_start_with_slash || (*preferred)[0] == '/')) {
    return joined_below(fs::to_path(*preferred), rule.preferred_below);
  }
  const auto fallback = platform::env_var(rule.fallback);
  if (fallback && utf8::is_valid(*fallback)) return joined_below(fs::to_path(*fallback), rule.fallback_below);
  return fail(std::string(rule.failure) + ": " + rule.fallback +
              (fallback ? " is not valid Unicode" : " is not set"));
}

namespace {

// `dir` as an absolute path: below the working directory when it is
// relative, so that the home is one path for the whole command and for what
// it records or hands on. The system's own joining is used (on Windows it
// also settles a path on another drive or from the drive's root); "." names
// are then dropped, which changes nothing, while ".." stays for the system
// to resolve after any link.
Result<fs::Path> absolute_dir(const fs::Path& dir, std::string_view failure) {
  if (dir.is_absolute()) return dir;
  std::error_code ec;
  const fs::Path joined = std::filesystem::absolute(dir, ec);
  if (ec) {
    return fail(std::string(failure) + ": the relative path " + fs::path_text(dir) +
                " cannot be made absolute: " + ec.message());
  }
  fs::Path absolute;
  for (const fs::Path& part : joined) {
    if (part != ".") absolute /= part;
  }
  return absolute;
}

Result<fs::Path> home_root() {
  if (auto value = platform::env_var("ZET_HOME"); value && !value->empty()) {
    // A home the caller named but that cannot be used must never turn into
    // the default one: that could be the real home a test or script avoids.
    constexpr std::string_view kFailure = "Failed to create ZET_HOME directory";
    if (!utf8::is_valid(*value)) return fail(std::string(kFailure) + ": ZET_HOME is not valid Unicode");
    TRY_ASSIGN(fs::Path root, absolute_dir(fs::to_path(*value), kFailure));
    return creatable_dir(root, kFailure);
  }
  constexpr std::string_view kFailure = "Failed to create zet home directory";
  TRY_ASSIGN(fs::Path home, default_home_dir());
  TRY_ASSIGN(fs::Path root, absolute_dir(home, kFailure));
  return creatable_dir(root, kFailure);
}

}  // namespace

Result<fs::Path> creatable_dir(const fs::Path& dir, std::string_view failure) {
  if (fs::exists(dir)) return dir;
  for (fs::Path above = dir.parent_path(); !above.empty(); above = above.parent_path()) {
    const fs::Kind kind = fs::kind(above);
    if (kind == fs::Kind::Absent) {
      if (above == above.parent_path()) break;  // a root that cannot be examined
      continue;
    }
    // The home itself may be reached through a link; what it leads to counts.
    std::error_code ec;
    if (kind == fs::Kind::Directory || std::filesystem::is_directory(above, ec)) break;
    return fail(std::string(failure) + ": " + fs::path_text(above) + " is not a directory");
  }
  return dir;
}

Result<fs::Path> ensure_home_dir(const fs::Path& dir, std::string_view failure) {
  if (fs::exists(dir)) return dir;
  if (auto made = fs::create_directories(dir); !made) {
    return fail(std::string(failure) + ": " + made.error().message);
  }
  return dir;
}

Result<Home> resolve_home() {
  TRY_ASSIGN(fs::Path root, home_root());
  TRY_ASSIGN(fs::Path lumery, creatable_dir(root / "lumery", kLumeryFailure));
  return Home{std::move(root), std::move(lumery)};
}

Result<void> create_home(const Home& home) {
  TRY(ensure_home_dir(home.root, "Failed to create zet home directory"));
  TRY(ensure_home_dir(home.lumery, kLumeryFailure));
  return {};
}

Result<Home> enter_home() {
  auto home = resolve_home();
  // The home itself may be reached through links; below its own directories
  // nothing is.
  if (home) fs::guard_below(home->root);
  return home;
}

Result<fs::Path> ensure_avel_dir(const Home& home) {
  return ensure_home_dir(home.avel_dir(), "Failed to create avel directory");
}

Result<fs::Path> ensure_status_dir(const Home& home) {
  return ensure_home_dir(home.status_dir(), "Failed to create status directory");
}

Result<fs::Path> user_home_dir() {
  const char* variable = platform::user_home_variable();
  const auto home = platform::env_var(variable);
  if (!home || home->empty() || !utf8::is_valid(*home)) {
    return fail(std::string(variable) + " must be set to the home directory");
  }
  return fs::to_path(*home);
}

}  // namespace lumo
