#include "lumo/stop.hpp"

#include <chrono>
#include <thread>

#include "common/lumery.hpp"
#include "common/perch.hpp"
#include "common/platform/process.hpp"

namespace lumo {
namespace {

constexpr auto kBetweenKillPasses = std::chrono::milliseconds(500);

bool has_msg_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "msg";
}

// A perch without a usable record, or one that was working, goes entirely;
// any other perch keeps its record, spool and inbox. A perch entry that is a
// link to a directory elsewhere only loses the link: nothing outside the
// lumery is written or removed.
void clear_or_remove(const fs::Path& dir) {
  if (fs::is_symlink(dir)) {
    fs::remove_file(dir);
    return;
  }
  const auto info = read_info_json(dir);
  if (!info || info->state == PerchState::Working) {
    fs::remove_tree(dir);
  } else {
    clear_perch_files(dir);
  }
}

void kill_recorded_processes(const std::vector<fs::Path>& dirs) {
  for (const fs::Path& dir : dirs) {
    if (const auto pid = read_pid(dir)) platform::terminate_process(*pid);
  }
}

}  // namespace

Result<StopOutcome> stop(std::optional<std::string_view> id, bool all) {
  if (all) return stop_all();
  if (id) return stop_one(*id);
  return fail(std::string(kStopUsageError));
}

Result<StopOutcome> stop_one(std::string_view id) {
  StopOutcome outcome{{std::string(id)}, StopMode::Single};
  if (!is_valid_perch_id(id)) return outcome;
  auto dir = perch_dir(id);
  if (!dir) return std::unexpected(dir.error());
  if (const auto pid = read_pid(*dir)) platform::terminate_process(*pid);
  if (fs::is_directory(*dir) && !fs::is_symlink(*dir)) (void)fs::write_file(*dir / "poison", "");
  if (auto forgotten = forget_session(id); !forgotten) return std::unexpected(forgotten.error());
  clear_or_remove(*dir);
  return outcome;
}

Result<StopOutcome> stop_all() {
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) std::this_thread::sleep_for(kBetweenKillPasses);
    auto dirs = collect_perch_dirs();
    if (!dirs) return std::unexpected(dirs.error());
    kill_recorded_processes(*dirs);
  }
  auto cache = session_cache_path();
  if (!cache) return std::unexpected(cache.error());
  fs::remove_file(*cache);

  auto dirs = collect_perch_dirs();
  if (!dirs) return std::unexpected(dirs.error());
  StopOutcome outcome{{}, StopMode::All};
  for (const fs::Path& dir : *dirs) {
    clear_or_remove(dir);
    outcome.stopped.push_back(fs::name_text(dir));
  }
  return outcome;
}

Result<std::vector<fs::Path>> collect_perch_dirs() {
  auto lumery = lumery_dir();
  if (!lumery) return std::unexpected(lumery.error());
  return walk_perch_dirs(*lumery);
}

void clear_perch_files(const fs::Path& perch_dir) {
  for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) {
    fs::remove_file(perch_dir / marker);
  }
  auto inbox = fs::list_directory(perch_dir / "inbox");
  if (!inbox) return;
  for (const fs::Path& entry : *inbox) {
    const auto name = fs::utf8_name(entry);
    if (name && has_msg_extension(*name)) fs::remove_file(entry);
  }
}

std::string without_session_lines(std::string_view cache, std::string_view id) {
  const std::string suffix = "\t" + std::string(id);
  std::string kept;
  while (!cache.empty()) {
    const auto end = cache.find('\n');
    std::string_view line = cache.substr(0, end);
    cache.remove_prefix(end == std::string_view::npos ? cache.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.ends_with(suffix)) continue;
    kept.append(line);
    kept += '\n';
  }
  return kept;
}

Result<void> forget_session(std::string_view id) {
  auto cache = session_cache_path();
  if (!cache) return std::unexpected(cache.error());
  const auto text = fs::read_text(*cache);
  if (!text) return {};
  (void)fs::replace_file(*cache, without_session_lines(*text, id));
  return {};
}

}  // namespace lumo
