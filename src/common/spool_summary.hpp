#pragma once

// Summaries of a spool for a view of the home, and their proof (see
// common/spool.hpp).

#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/spool.hpp"

namespace lumo {

//
// What `list` and `top` show of a spool, read in one snapshot together with
// what proves that snapshot current later without opening the spool again
// (sqlite::read_unchanged_proof). Every lumo connection keeps the spool's
// log files when it closes (see sqlite::Database::keep_log_files), which is
// what keeps that proof available.

// One message as a view of the home shows it.
struct ShownMessage {
  std::int64_t id = 0;
  std::string from_id;
  std::string first_line;   // the body up to its first line feed (at most 512 characters of it)
  std::int64_t created_at = 0;
  std::string state;        // as its sender sees it: "stored", "delivered" or "acknowledged"
  std::int64_t sent_ms = 0;  // the sender's clock (milliseconds since the epoch); 0: not told

  // The moment a conversation orders it by: the sender's clock where the row
  // tells it, else the second it was stored.
  std::int64_t order_ms() const { return sent_ms > 0 ? sent_ms : created_at * 1000; }
};

// The newest rows a full summary keeps.
inline constexpr std::size_t kSummaryRecentRows = 8;

// A spool when it was read, at the second `now` it was read for.
struct SpoolSummary {
  std::int64_t pending = 0;            // waiting and unexpired at `now`
  std::int64_t oldest_pending_at = 0;  // created_at of the oldest waiting one; 0: none
  // The last second at which `pending` still holds: after it, a waiting
  // message expires. The largest number when none expires.
  std::int64_t valid_until = INT64_MAX;
  // Full summaries only: the newest rows, newest first, and for each sender
  // the newest created_at of its messages here.
  std::vector<ShownMessage> recent;
  std::vector<std::pair<std::string, std::int64_t>> newest_from;
};

struct ProvenSummary {
  SpoolSummary summary;
  // Absent: no spool (the summary is empty); Proof: names the snapshot the
  // summary was read from; None: nothing could prove it.
  sqlite::UnchangedProof proof;
};

// The summary of the spool of `perch_dir` (counts only unless `full`), and
// its proof; nothing is created. `content_cap` as for read_unchanged_proof.
Result<ProvenSummary> read_spool_summary(const fs::Path& perch_dir, bool full, std::int64_t now,
                                         std::size_t content_cap, const Deadline& deadline = Deadline::none());

// The newest `limit` messages in the spool, and those in it from `sender`,
// newest first by ShownMessage::order_ms (then by id).
Result<std::vector<ShownMessage>> thread_messages(Spool& spool, std::size_t limit,
                                                  const Deadline& deadline = Deadline::none());
Result<std::vector<ShownMessage>> messages_from(Spool& spool, std::string_view sender, std::size_t limit,
                                                const Deadline& deadline = Deadline::none());

// When a message was stored and when a reader took it, for a picture of a
// spool's traffic.
struct MessageTiming {
  std::int64_t created_at = 0;  // seconds since the epoch
  bool read = false;            // shown to the agent
  std::int64_t read_ms = 0;     // when its reader took it, ms since the epoch; 0: not told
};

// The rows stored at or after the second `since`, at most the newest
// `limit`, oldest first. No spool: none, and none is created.
Result<std::vector<MessageTiming>> message_timings(Spool& spool, std::int64_t since, std::size_t limit,
                                                   const Deadline& deadline = Deadline::none());

}  // namespace lumo
