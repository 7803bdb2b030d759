#include "common/lumery.hpp"

#include <set>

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
  if (!home) return home;
  return ensure_exists(*home / relative, failure);
}

template <class F>
Result<fs::Path> join(Result<fs::Path> base, F&& append) {
  if (!base) return base;
  return append(*base);
}

std::optional<PerchEntry> read_perch(const fs::Path& dir) {
  auto info = read_info_json(dir);
  if (!info) return std::nullopt;
  auto id = fs::utf8_name(dir);
  if (!id) return std::nullopt;
  return PerchEntry{std::move(*id), std::move(*info), dir};
}

}  // namespace

Result<fs::Path> zet_home() {
  if (auto value = platform::env_var("ZET_HOME"); value && !value->empty() && utf8::is_valid(*value)) {
    return ensure_exists(fs::to_path(*value), "Failed to create ZET_HOME directory");
  }
  auto home = platform::default_zet_home();
  if (!home) return home;
  return ensure_exists(*home, "Failed to create zet home directory");
}

Result<fs::Path> lumery_dir() { return home_subdir("lumery", "Failed to create lumery directory"); }

Result<fs::Path> avel_dir() {
  return home_subdir(fs::Path("avels") / "tracked", "Failed to create avel directory");
}

Result<fs::Path> status_dir() { return home_subdir("status", "Failed to create status directory"); }

Result<fs::Path> settings_path() {
  return join(zet_home(), [](const fs::Path& h) -> Result<fs::Path> { return h / "settings.json"; });
}

Result<fs::Path> perch_dir(std::string_view id) {
  return join(lumery_dir(), [&](const fs::Path& l) -> Result<fs::Path> { return l / fs::to_path(id); });
}

Result<fs::Path> nested_perch_dir(std::string_view parent_id, std::string_view id) {
  return join(lumery_dir(), [&](const fs::Path& l) -> Result<fs::Path> {
    return l / fs::to_path(parent_id) / "nested" / fs::to_path(id);
  });
}

Result<fs::Path> perch_info_path(std::string_view id) {
  return join(perch_dir(id), [](const fs::Path& d) -> Result<fs::Path> { return info_path(d); });
}

Result<fs::Path> agent_dir(std::string_view name) {
  return join(avel_dir(), [&](const fs::Path& a) -> Result<fs::Path> {
    return a / "agents" / fs::to_path(name);
  });
}

Result<fs::Path> agent_info_path(std::string_view name) {
  return join(agent_dir(name), [](const fs::Path& d) -> Result<fs::Path> { return d / "info.json"; });
}

Result<fs::Path> seed_path() {
  return join(avel_dir(), [](const fs::Path& a) -> Result<fs::Path> { return a / "seed"; });
}

Result<fs::Path> session_cache_path() {
  return join(lumery_dir(), [](const fs::Path& l) -> Result<fs::Path> { return l / ".session-cache"; });
}

fs::Path info_path(const fs::Path& perch_dir) { return perch_dir / "info.json"; }
fs::Path ready_path(const fs::Path& perch_dir) { return perch_dir / "ready"; }

bool is_valid_perch_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

bool is_worker_name(std::string_view name) {
  const auto at = name.rfind("-w");
  if (at == std::string_view::npos || at == 0) return false;
  const auto digits = name.substr(at + 2);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_nested_path(const fs::Path& dir) {
  const auto parent = fs::utf8_name(dir.parent_path());
  return parent && *parent == "nested";
}

bool is_nested_avel_perch(const fs::Path& dir) {
  if (!is_nested_path(dir)) return false;
  const auto name = fs::utf8_name(dir);
  return name && name->ends_with("-avel");
}

bool is_nested_worker_perch(const fs::Path& dir) {
  if (!is_nested_path(dir)) return false;
  const auto name = fs::utf8_name(dir);
  return name && is_worker_name(*name);
}

std::vector<fs::Path> walk_perch_dirs(const fs::Path& lumery) {
  std::vector<fs::Path> dirs;
  auto top = fs::list_directory(lumery);
  if (!top) return dirs;
  for (const fs::Path& entry : *top) {
    if (!fs::is_directory(entry)) continue;
    dirs.push_back(entry);
    const fs::Path nested = entry / "nested";
    if (!fs::is_directory(nested)) continue;
    auto inner = fs::list_directory(nested);
    if (!inner) continue;
    for (const fs::Path& child : *inner) {
      if (fs::is_directory(child)) dirs.push_back(child);
    }
  }
  return dirs;
}

Result<std::vector<PerchEntry>> list_perches() {
  auto lumery = lumery_dir();
  if (!lumery) return std::unexpected(lumery.error());
  std::vector<PerchEntry> perches;
  for (const fs::Path& dir : walk_perch_dirs(*lumery)) {
    if (auto perch = read_perch(dir)) perches.push_back(std::move(*perch));
  }
  std::set<std::string> nested_ids;
  for (const PerchEntry& p : perches) {
    if (is_nested_path(p.dir)) nested_ids.insert(p.id);
  }
  std::erase_if(perches, [&](const PerchEntry& p) {
    return !is_nested_path(p.dir) && nested_ids.contains(p.id);
  });
  return perches;
}

}  // namespace lumo
