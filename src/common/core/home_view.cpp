/*
 * Builds the view in two passes: perches are probed and their spools summarised in parallel, then
 * one thread merges the results, because when a perch last sent mail can only be told from the
 * spools of the others. The sender lists kept in that view later tell thread_of which other spools
 * to open, so it need not search the whole home. Both paths turn spool rows into messages the same
 * way, sort them newest first and cut to the limit.
 */
#include "common/core/home_view.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/core/list.hpp"
#include "common/perch.hpp"
#include "common/platform/files.hpp"
#include "common/spool.hpp"
#include "common/util/parallel.hpp"

namespace lumo {
namespace {

constexpr std::size_t kPerchesPerThread = 32;

// Ids number the rows of one spool, so two spools can each hold an id 5 stored in the same second;
// the recipient then decides, which keeps the order the same from look to look.
bool newer(const TopMessage& a, const TopMessage& b) {
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  if (a.id != b.id) return a.id > b.id;
  return a.to > b.to;
}

// Newer in a thread: by the moment the thread orders by, then as `newer`.
bool later_in_thread(const TopMessage& a, const TopMessage& b) {
  if (a.order_ms != b.order_ms) return a.order_ms > b.order_ms;
  return newer(a, b);
}

// A row lies in its recipient's spool, so the caller names the recipient. The values go in by
// position: sender, recipient and first line must keep the order of TopMessage's fields.
TopMessage from_shown(const ShownMessage& shown, std::string to) {
  return {shown.from_id, std::move(to), shown.first_line, shown.created_at, shown.id, shown.state, shown.order_ms()};
}

}  // namespace

// Each perch's directory is opened once for all of its files, walked to from
// the lumery, which is opened once for the whole look (on the calling
// thread), as a listing does.
Result<TopView> look_at_home(const Home& home, SpoolCache& cache, std::int64_t now) {
  const platform::SameDirectories whole_look;
  const auto dirs = sorted_perch_dirs(home.lumery);
  struct Read {
    std::optional<TopPerch> perch;
    SpoolSummary summary;
  };
  // Slot i is written only by the call for directory i, so the parallel reads need no lock and
  // list order survives.
  std::vector<Read> reads(dirs.size());
  std::vector<std::optional<Error>> fatal(dirs.size());
  for_each_index(dirs.size(), kPerchesPerThread, [&](std::size_t i) {
    const platform::SameDirectories one_perch;
    const fs::Path dir = home.lumery / dirs[i];
    const PerchProbe probe = probe_perch(dir);
    if (!is_listed(probe, ListOptions{.include_avels = true})) return;
    auto summary = cache.summary(spool_key(dirs[i]), dir, true, now);
    // A fatal error is set aside until all reads are done; after any other error the perch is
    // still listed, with zero counts.
    if (!summary && summary.error().fatal) fatal[i] = summary.error();
    TopPerch perch;
    perch.id = fs::name_text(dir);
    perch.dir = dir;
    perch.state = probe.record ? std::string(perch_state_word(probe.record->state)) : "unknown";
    perch.online = is_online(probe.liveness);
    perch.agent_unknown = probe.liveness == PerchLiveness::OtherSystem;
    if (summary) {
      perch.pending = summary->pending;
      perch.oldest_pending_at = summary->oldest_pending_at;
      for (const auto& [sender, at] : summary->newest_from) perch.last_in_at = std::max(perch.last_in_at, at);
      reads[i].summary = std::move(*summary);
    }
    reads[i].perch = std::move(perch);
  });
  std::unordered_set<std::string> keys;
  for (const auto& dir : dirs) keys.insert(spool_key(dir));
  cache.keep_only(keys);
  for (const auto& error : fatal) {
    if (error) return std::unexpected(*error);
  }
  TopView view;
  // Turns the sender lists round: if one spool has amy's newest at 100 and another at 140, amy's
  // last_out_at becomes 140. All spools must be merged before the loop below reads it.
  std::unordered_map<std::string, std::int64_t> last_out;
  for (Read& read : reads) {
    if (!read.perch) continue;
    for (const auto& [sender, at] : read.summary.newest_from) {
      auto& newest = last_out[sender];
      newest = std::max(newest, at);
      read.perch->senders.push_back(sender);
    }
    // Must come before the move below, which empties the perch's id.
    for (const ShownMessage& shown : read.summary.recent) view.recent.push_back(from_shown(shown, read.perch->id));
    view.perches.push_back(std::move(*read.perch));
  }
  for (TopPerch& perch : view.perches) {
    if (const auto found = last_out.find(perch.id); found != last_out.end()) perch.last_out_at = found->second;
  }
  std::sort(view.recent.begin(), view.recent.end(), newer);
  if (view.recent.size() > kTopRecentMessages) view.recent.resize(kTopRecentMessages);
  return view;
}

Result<std::vector<TopMessage>> thread_of(const TopView& view, std::size_t perch, std::size_t limit) {
  if (perch >= view.perches.size()) return std::vector<TopMessage>();
  const TopPerch& self = view.perches[perch];
  std::vector<TopMessage> messages;
  Spool own(self.dir);
  auto to_it = thread_messages(own, limit);
  if (!to_it && to_it.error().fatal) return std::unexpected(to_it.error());
  if (to_it) {
    for (const ShownMessage& shown : *to_it) messages.push_back(from_shown(shown, self.id));
  }
  for (const TopPerch& other : view.perches) {
    // The perch's own spool was read above, so reading it here would show messages to itself
    // twice.
    if (other.dir == self.dir || std::find(other.senders.begin(), other.senders.end(), self.id) == other.senders.end()) {
      continue;
    }
    Spool theirs(other.dir);
    auto from_it = messages_from(theirs, self.id, limit);
    if (!from_it && from_it.error().fatal) return std::unexpected(from_it.error());
    if (!from_it) continue;
    for (const ShownMessage& shown : *from_it) messages.push_back(from_shown(shown, other.id));
  }
  // Each spool may give up to `limit` rows: with a limit of 50, rows of 50 and 30 are sorted
  // newest first, cut to 50, then reversed.
  std::sort(messages.begin(), messages.end(), later_in_thread);
  if (messages.size() > limit) messages.resize(limit);
  std::reverse(messages.begin(), messages.end());
  return messages;
}

}  // namespace lumo
