#include "lumo/doctor/checks_perches.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/perch.hpp"
#include "common/spool.hpp"
#include "common/util/fs.hpp"

namespace lumo {
namespace {

CheckRecord perch_warning(std::string_view id, std::string message) {
  return CheckRecord{"perch:" + std::string(id), CheckStatus::Warn, std::move(message)};
}

// Stale: a ready marker, and neither the pid nor the parent pid runs (a text
// or missing pid counts as not running).
bool is_stale(PerchLiveness found) { return found == PerchLiveness::NoPid || found == PerchLiveness::Dead; }

// What the stale-perch check counts as active: a ready marker and a running pid or parent pid.
bool counts_active(PerchLiveness found) { return found != PerchLiveness::NoReady && !is_stale(found); }

// "self" for listener and live perches, "avel" for avel perches, none for the rest.
std::optional<std::string_view> offline_label(PerchState state) {
  switch (state) {
    case PerchState::Listener:
    case PerchState::Live:
      return "self";
    case PerchState::Avel:
      return "avel";
    default:
      return std::nullopt;
  }
}

// Perch directories (flat, then each one's nested perches) that hold info.json,
// grouped by their UTF-8 name; each group keeps the order found.
std::map<std::string, std::vector<fs::Path>> perch_dirs_by_id(const fs::Path& lumery) {
  std::map<std::string, std::vector<fs::Path>> groups;
  for (const fs::Path& dir : walk_perch_dirs(lumery)) {
    const auto id = fs::utf8_name(dir);
    if (id && fs::exists(info_path(dir))) groups[*id].push_back(dir);
  }
  return groups;
}

// The first flat directory of a group that also holds a nested one.
std::optional<fs::Path> flat_duplicate(const std::vector<fs::Path>& dirs) {
  std::optional<fs::Path> flat;
  bool nested = false;
  for (const fs::Path& dir : dirs) {
    if (is_nested_path(dir)) {
      nested = true;
    } else if (!flat) {
      flat = dir;
    }
  }
  if (!nested) return std::nullopt;
  return flat;
}

std::string duplicate_message(const fs::Path& flat, bool fix) {
  std::string message = "stale-leftover: flat duplicate of nested perch (hint: rm -rf)";
  // A copy the stale check counts active is never removed here either.
  const bool alive = perch_is_live(flat) || counts_active(probe_perch(flat).liveness);
  if (fix) {
    // remove_tree removes a link itself, so a linked copy never takes its target along.
    if (!alive && fs::remove_tree(flat)) message += " (auto-cleaned)";
  } else if (alive) {
    message += " (pid alive \u2014 manual cleanup pending death)";
  } else {
    message += " (pid dead \u2014 pass --fix to auto-clean)";
  }
  return message;
}

// An avel or worker perch found only flat in the lumery, outside its parent:
// send and inbox reach the nested place, so what waits here is never read.
std::optional<std::string> stray_flat_nesting_perch(const Home& home, std::string_view id,
                                                    const std::vector<fs::Path>& dirs) {
  if (dirs.size() != 1 || is_nested_path(dirs.front())) return std::nullopt;
  const PerchLocation place = locate_perch(home, id);
  if (place.perch.dir == dirs.front()) return std::nullopt;
  Spool spool(dirs.front());
  const auto pending = pending_count(spool);
  std::string message = "flat " + std::string(perch_kind_name(place.perch.kind)) +
                        " perch outside its parent -- send and inbox use " + fs::path_text(place.perch.dir);
  if (pending && *pending > 0) message += "; " + std::to_string(*pending) + " waiting message(s) here are not read";
  return message;
}

// Perch directories whose names break the id rule, and directories side by
// side (in the lumery, or in one `nested` directory) whose names differ only
// in letter case: where case is ignored those are one directory. One warn
// each, with the name the rule refuses or the one it collides with.
std::vector<CheckRecord> name_records(const fs::Path& lumery) {
  std::vector<CheckRecord> records;
  std::map<fs::Path, std::vector<std::string>> siblings;
  for (const fs::Path& dir : walk_perch_dirs(lumery)) {
    const auto name = fs::utf8_name(dir);
    if (!name) {
      records.push_back(
          perch_warning(fs::name_text(dir), "not a perch id: the name is not valid UTF-8 text"));
    } else if (const auto checked = check_perch_id(*name); !checked) {
      records.push_back(perch_warning(*name, "not a perch id: " + checked.error().message));
    } else {
      siblings[dir.parent_path()].push_back(*name);
    }
  }
  for (auto& [parent, names] : siblings) {
    std::ranges::sort(names);
    for (std::size_t i = 0; i < names.size(); ++i) {
      for (std::size_t first = 0; first < i; ++first) {
        if (!same_perch_id(names[first], names[i])) continue;
        records.push_back(
            perch_warning(names[i], "differs only in letter case from \"" + names[first] +
                                        "\": where case is ignored (Windows, macOS) both are one "
                                        "directory, and such ids name one perch"));
        break;
      }
    }
  }
  return records;
}

}  // namespace

CheckRecords check_stale_perches(const Home& home, bool fix) {
  if (!fs::list_directory(home.lumery)) {
    return std::vector{CheckRecord{"stale perches", CheckStatus::Warn, "could not read lumery directory"}};
  }
  std::vector<CheckRecord> records;
  std::uint32_t active = 0;
  for (const fs::Path& dir : walk_perch_dirs(home.lumery)) {
    const PerchLiveness found = probe_perch(dir).liveness;
    if (found == PerchLiveness::NoReady) continue;
    if (counts_active(found)) {
      ++active;
      continue;
    }
    if (fix) fs::remove_file(ready_path(dir));
    records.push_back(perch_warning(fs::name_text(dir),
                                    fix ? "stale -- removed ready file" : "stale (pid + parent_pid dead)"));
  }
  if (records.empty()) {
    records.push_back({"stale perches", CheckStatus::Pass, std::to_string(active) + " active, 0 stale"});
  }
  return records;
}

CheckRecords check_orphan_avels(const Home& home, bool /*fix*/) {
  std::vector<CheckRecord> records;
  for (const PerchEntry& perch : list_perches(home)) {
    if (!is_nested_avel_perch(perch.dir)) continue;
    const fs::Path self_dir = perch.dir.parent_path().parent_path();
    if (self_dir.empty() || fs::exists(info_path(self_dir))) continue;
    const std::string parent = fs::utf8_name(self_dir).value_or("?");
    records.push_back(perch_warning(perch.id, "orphan avel " + perch.id + " under missing parent " + parent));
  }
  if (records.empty()) {
    records.push_back({"orphan avels", CheckStatus::Pass, "all avel perches have a present parent Self"});
  }
  return records;
}

CheckRecords check_offline_perches(const Home& home, bool /*fix*/) {
  std::vector<CheckRecord> records;
  for (const PerchEntry& perch : list_perches(home)) {
    if (is_worker_name(perch.id) || perch_is_live(perch.dir)) continue;
    const auto label = offline_label(perch.info.state);
    if (!label) continue;
    records.push_back(
        perch_warning(perch.id, "OFFLINE " + std::string(*label) + " perch (persists per D-05)"));
  }
  return records;
}

CheckRecords check_duplicate_perches(const Home& home, bool fix) {
  std::vector<CheckRecord> records;
  for (const auto& [id, dirs] : perch_dirs_by_id(home.lumery)) {
    if (const auto flat = flat_duplicate(dirs)) {
      records.push_back(perch_warning(id, duplicate_message(*flat, fix)));
    } else if (const auto stray = stray_flat_nesting_perch(home, id, dirs)) {
      records.push_back(perch_warning(id, *stray));
    }
  }
  std::ranges::move(name_records(home.lumery), std::back_inserter(records));
  if (records.empty()) {
    records.push_back({"duplicate perches", CheckStatus::Pass, "no flat+nested duplicates detected"});
  }
  return records;
}

namespace {

CheckRecord orphan_workers_record(const Home& home) {
  std::uint64_t orphans = 0;
  for (const fs::Path& dir : walk_perch_dirs(home.lumery)) {
    // A nested perch counts by the nested-worker test; a flat one by its name.
    const auto name = fs::utf8_name(dir);
    const bool worker = is_nested_path(dir) ? is_nested_worker_perch(dir) : name && is_worker_name(*name);
    if (worker && !perch_is_live(dir)) ++orphans;
  }
  if (orphans == 0)
    return CheckRecord{"orphan workers", CheckStatus::Pass, "no orphan worker perches detected"};
  return CheckRecord{
      "orphan workers", CheckStatus::Warn,
      std::to_string(orphans) + " orphan worker perches detected (cleaned at next $LIVE start or signoff)"};
}

}  // namespace

CheckRecords check_orphan_workers(const Home& home, bool /*fix*/) { return single_record(orphan_workers_record(home)); }

}  // namespace lumo
