#include "lumo/list.hpp"

#include <algorithm>
#include <optional>

#include "common/lumery.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"

namespace lumo {
namespace {

// What one read of a perch's record yields: the strict record and both pids.
struct PerchRecord {
  std::optional<InfoJson> info;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> parent_pid;
};

PerchRecord read_record(const fs::Path& dir) {
  PerchRecord record;
  const auto text = fs::read_text(info_path(dir));
  if (!text) return record;
  if (auto info = parse_info_json(*text)) record.info = std::move(*info);
  record.pid = lenient_pid_member(*text, "pid");
  record.parent_pid = lenient_pid_member(*text, "parent_pid");
  return record;
}

bool is_online(const fs::Path& dir, const PerchRecord& record) {
  if (!fs::exists(ready_path(dir))) return false;
  if (!record.pid || is_pid_alive(*record.pid)) return true;
  return record.parent_pid && is_pid_alive(*record.parent_pid);
}

bool is_skipped(const PerchRecord& record, const ListOptions& options) {
  const auto state = record.info ? std::optional(record.info->state) : std::nullopt;
  if (state == PerchState::Avel && !options.include_avels) return true;
  if (state == PerchState::Spine || state == PerchState::Touch || state == PerchState::Working) return true;
  return options.live_only && state != PerchState::Live;
}

std::uint64_t pending_or_zero(const std::string& id) {
  const auto pending = pending_for(id);
  return pending && *pending > 0 ? static_cast<std::uint64_t>(*pending) : 0;
}

}  // namespace

bool perch_path_less(const fs::Path& a, const fs::Path& b) {
  // Byte order of UTF-8 text is code-point order.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const fs::Path& x, const fs::Path& y) {
                                        return fs::path_text(x) < fs::path_text(y);
                                      });
}

Result<ListOutcome> list(const ListOptions& options) {
  auto lumery = lumery_dir();
  if (!lumery) return std::unexpected(lumery.error());
  std::vector<fs::Path> dirs = walk_perch_dirs(*lumery);
  std::stable_sort(dirs.begin(), dirs.end(), perch_path_less);

  ListOutcome outcome;
  for (const fs::Path& dir : dirs) {
    const std::string id = fs::name_text(dir);
    const PerchRecord record = read_record(dir);
    if (is_skipped(record, options)) continue;
    const bool is_live = record.info && record.info->state == PerchState::Live;
    const std::string state = record.info ? std::string(perch_state_word(record.info->state)) : "unknown";
    if (is_online(dir, record)) {
      outcome.online.push_back({id, pending_or_zero(id), state, true, is_live});
    } else if (record.info && !options.online_only) {
      outcome.offline.push_back({id, pending_or_zero(id), state, false, is_live});
    }
  }
  return outcome;
}

}  // namespace lumo
