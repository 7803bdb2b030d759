#include "lumo/list.hpp"

#include <algorithm>

#include "common/lumery.hpp"
#include "common/perch.hpp"
#include "common/spool.hpp"

namespace lumo {
namespace {

// Online: a ready marker and a pid that runs, a parent pid that runs, or no
// numeric pid at all.
bool is_online(const PerchProbe& p) {
  return p.liveness != PerchLiveness::NoReady && p.liveness != PerchLiveness::Dead;
}

bool is_skipped(const PerchProbe& probe, const ListOptions& options) {
  const auto state = probe.record ? std::optional(probe.record->state) : std::nullopt;
  if (state == PerchState::Avel && !options.include_avels) return true;
  if (state == PerchState::Spine || state == PerchState::Touch || state == PerchState::Working) return true;
  return options.live_only && state != PerchState::Live;
}

// A spool that cannot be read counts as empty; only a fatal error is passed on.
// A perch without a spool has nothing waiting: listing creates no spool.
Result<std::uint64_t> pending_or_zero(const std::string& id) {
  const auto dir = resolve_perch_dir(id);
  if (!dir) return dir.error().fatal ? Result<std::uint64_t>(std::unexpected(dir.error())) : 0;
  if (!fs::exists(*dir / "spool.db")) return 0;
  const auto pending = pending_count(*dir);
  if (!pending && pending.error().fatal) return std::unexpected(pending.error());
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
  TRY(lumery);
  std::vector<fs::Path> dirs = walk_perch_dirs(*lumery);
  std::stable_sort(dirs.begin(), dirs.end(), perch_path_less);

  ListOutcome outcome;
  for (const fs::Path& dir : dirs) {
    const std::string id = fs::name_text(dir);
    const PerchProbe probe = probe_perch(dir);
    if (is_skipped(probe, options)) continue;
    const auto& record = probe.record;
    const bool is_live = record && record->state == PerchState::Live;
    const std::string state = record ? std::string(perch_state_word(record->state)) : "unknown";
    const bool online = is_online(probe);
    if (!online && !(record && !options.online_only)) continue;
    auto pending = pending_or_zero(id);
    TRY(pending);
    (online ? outcome.online : outcome.offline).push_back({id, *pending, state, online, is_live});
  }
  return outcome;
}

}  // namespace lumo
