#pragma once

// The spool of a perch: `spool.db` in the perch directory, holding the
// messages for that perch. Senders add the messages they could not hand to
// the agent directly; a listening `lumo` adds every message it receives
// before confirming it. Readers claim, mark delivered and drain rows.
//
// `delivered` is 0 while a message waits and 1 once a reader has shown it. A
// reader that has claimed a row but not yet shown it writes minus its pid
// there: no other reader takes the row meanwhile, and a claim whose reader
// has died returns to waiting at the next claim, so a crash between claiming
// and showing loses nothing.
//
// Every operation opens its own connection and closes it before returning,
// unless it is given a HeldSpool. Queueing creates the perch directory and
// the spool when they are missing; counting, draining and peeking never
// create anything. A perch directory that is a symbolic link (or sits in a
// parent perch that is one) is refused: its spool would be written outside
// the lumery.

#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/deadline.hpp"
#include "common/envelope.hpp"
#include "common/error.hpp"
#include "common/util/fs.hpp"
#include "common/util/sqlite.hpp"

namespace lumo {

// The spool's file in the perch directory, and the marker a sender writes
// beside it after queueing (a reader that takes every message removes it).
inline constexpr std::string_view kSpoolName = "spool.db";
inline constexpr std::string_view kHasMessagesName = ".has-messages";

struct SpoolStats {
  std::int64_t message_count;  // every row, delivered or expired or not
  std::int64_t body_size;      // sum of the bodies' lengths in characters
};

// A configured connection to the spool of `perch_dir`, with the table brought
// up to the current layout.
Result<sqlite::Database> open_spool(const fs::Path& perch_dir, const Deadline& deadline = Deadline::none());

// One perch's spool kept open across operations, for a process that reads
// and writes it again and again (a following reader and its receiver): each
// open and close of a spool in write-ahead mode costs a checkpoint and the
// creation and removal of two files. The connection is opened when first
// needed, and opened again when the file was removed or renamed away since.
// It is used from one thread at a time. While it lives, the process counts
// the spool as held (see held_by_this_process).
class HeldSpool {
 public:
  explicit HeldSpool(fs::Path perch_dir);
  ~HeldSpool();
  HeldSpool(const HeldSpool&) = delete;
  HeldSpool& operator=(const HeldSpool&) = delete;

  const fs::Path& dir() const { return dir_; }

  // The connection, opened as open_spool does, its waits for locks within
  // `deadline` until told again.
  Result<sqlite::Database*> database(const Deadline& deadline = Deadline::none());

 private:
  fs::Path dir_;
  std::optional<sqlite::Database> db_;
};

// Whether a HeldSpool of this process keeps the spool of `perch_dir` open.
// The files of such a spool are never opened apart from SQLite by this
// process: closing them would end the locks of the held connection (on
// POSIX systems a process's locks on a file end with any of its
// descriptors of that file), and another process would take the spool for
// unused and rebuild its log index under that connection.
bool held_by_this_process(const fs::Path& perch_dir);

// Queues a message that never expires and then writes the `.has-messages`
// marker; a marker that cannot be written does not fail the call.
Result<void> enqueue_message(const fs::Path& perch_dir, std::string_view from_id, std::string_view body,
                             const Deadline& deadline = Deadline::none());
// With a held spool, `stored` (when given) runs as soon as the row is
// committed, before the marker is written: a receiver confirms there.
Result<void> enqueue_message(HeldSpool& spool, std::string_view from_id, std::string_view body,
                             const std::function<void()>& stored = {}, const Deadline& deadline = Deadline::none());

// What queueing a message with an envelope did: stored it, or found it
// stored already (a message with the same id is in the spool).
struct Stored {
  bool duplicate = false;
};

// Queues a message with its envelope (its lifetime, urgency, the message it
// answers); a message whose id the spool holds already is not stored again,
// and then no marker is written. `stored` runs once the row is committed or
// found, as above.
Result<Stored> enqueue_message(const fs::Path& perch_dir, std::string_view from_id, std::string_view body,
                               const Envelope& envelope, const Deadline& deadline = Deadline::none());
Result<Stored> enqueue_message(HeldSpool& spool, std::string_view from_id, std::string_view body,
                               const Envelope& envelope, const std::function<void()>& stored = {},
                               const Deadline& deadline = Deadline::none());

// Several messages with their envelopes (each with an id), queued in one
// transaction: one commit for all, after which the marker is written once
// when any of them was new. The answers are in the order of `messages`.
struct QueuedMessage {
  std::string from_id;
  std::string_view body;
  Envelope envelope;
};
Result<std::vector<Stored>> enqueue_messages(HeldSpool& spool, const std::vector<QueuedMessage>& messages);

// Messages not yet delivered and not expired at this second.
Result<std::int64_t> pending_count(const fs::Path& perch_dir);

Result<SpoolStats> spool_stats(const fs::Path& perch_dir);

struct SpoolMessage {
  std::int64_t id = 0;  // the row's number in this spool
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;  // seconds since the Unix epoch
  Envelope envelope = {};       // an empty id: the row was written without one
  std::int64_t acknowledged_ms = 0;  // when the receiver acknowledged it; 0: not
};

// Which pending messages a claim takes: all, or only those from one sender,
// or only those stored after the row `after_id`, at most `limit` of them
// (oldest first).
struct ClaimFilter {
  std::optional<std::string> from_id;
  std::optional<std::int64_t> limit;
  std::int64_t after_id = 0;
};

// The id of the newest row (0 when there is none, or no spool: none is
// created). Rows are numbered in the order they were stored, and a number is
// never given twice, so every row stored later has a larger id.
Result<std::int64_t> newest_message_id(const fs::Path& perch_dir, const Deadline& deadline = Deadline::none());

// Pending messages, urgent ones first, each group oldest first; nothing is marked. Texts that are not
// valid UTF-8 are shown with U+FFFD.
Result<std::vector<SpoolMessage>> pending_messages(const fs::Path& perch_dir,
                                                   const Deadline& deadline = Deadline::none());

// In one transaction: returns the claims of readers that are no longer alive
// to waiting, then claims the pending messages the filter selects for the
// reader `reader_pid` and returns them, oldest first.
Result<std::vector<SpoolMessage>> claim_pending(HeldSpool& spool, std::uint32_t reader_pid,
                                                const ClaimFilter& filter = {},
                                                const Deadline& deadline = Deadline::none());

// Marks rows this reader claimed as delivered, or returns them to waiting.
Result<void> confirm_claimed(HeldSpool& spool, std::uint32_t reader_pid, const std::vector<std::int64_t>& ids,
                            const Deadline& deadline = Deadline::none());
Result<void> release_claimed(HeldSpool& spool, std::uint32_t reader_pid, const std::vector<std::int64_t>& ids,
                            const Deadline& deadline = Deadline::none());

// Deletes the delivered rows and the expired ones that nobody has claimed,
// and answers how many. Waiting and claimed rows stay. A perch without a
// spool has nothing to drain; no spool is created for it.
Result<std::int64_t> drain_spool(const fs::Path& perch_dir);

// --- Conversations: where a message got, and what a perch sent -------------

// How far a message got, read from its receiver's spool: stored (waiting, or
// taken by a reader that has not shown it yet), delivered (shown to the
// receiving agent), acknowledged (the receiver said so, or answered it),
// expired (never shown, and now never will be). Unknown: the spool cannot be
// read, or holds no row of that id (an agent that keeps no ids took it, or
// the row was drained). For a perch of another linked home: queued (in this
// home's outbox or on the server, not yet stored there) and undeliverable
// (the other home refused it, with a reason); stored as above.
enum class Receipt { Unknown, Stored, Delivered, Acknowledged, Expired, Queued, Undeliverable };
std::string_view receipt_word(Receipt receipt);

// A row as a conversation shows it: the message and where it got.
struct ThreadRow {
  SpoolMessage message;
  Receipt receipt = Receipt::Unknown;
};

// The rows of the spool that carry an id, oldest first, with their receipt
// as this spool tells it (a reply found here does not count). No spool:
// none, and none is created.
Result<std::vector<ThreadRow>> rows_with_ids(const fs::Path& perch_dir);

// Where the message `message_id` got in the spool of its receiver: the
// row's state; Acknowledged also when `answered` holds. No spool or no row:
// Unknown. Nothing is created.
Result<Receipt> receipt_of(const fs::Path& receiver_dir, std::string_view message_id);
// The same for several messages of a held spool, in the order of `message_ids`.
Result<std::vector<Receipt>> receipts_of(HeldSpool& spool, std::span<const std::string> message_ids);
// A number that changes whenever another connection commits a change to the
// held spool (SQLite's data version).
Result<std::int64_t> others_changes(HeldSpool& spool);

// Marks the message `message_id` of this spool acknowledged at `when_ms`
// (milliseconds since the epoch), unless it was already; false when the
// spool holds no message of that id. Nothing is created.
Result<bool> acknowledge_message(const fs::Path& perch_dir, std::string_view message_id, std::int64_t when_ms,
                                 const Deadline& deadline = Deadline::none());

// Whether the spool holds a message from `from_id` that answers `message_id`.
Result<bool> has_answer(const fs::Path& perch_dir, std::string_view message_id, std::string_view from_id);

// One message a perch sent, as its sender's spool records it (table `sent`),
// so that the sender can tell where it went and how far it got.
struct SentRecord {
  std::string message_id;
  std::string to_id;
  std::string body;
  std::string reply_to;
  std::int64_t sent_ms = 0;
  std::int64_t ttl_seconds = 0;
  bool urgent = false;
  std::string route;  // "direct", "spool", or "direct-plain" (to an agent that keeps no ids)
};

// A message of the perch's own spool that what it sent answers, and when.
struct Answered {
  std::string message_id;
  std::int64_t when_ms = 0;
};

// Records what the perch sent in its own spool (made when missing: the perch
// directory must exist), and marks the message it answered, if any,
// acknowledged (as acknowledge_message): one transaction, one commit.
Result<void> record_sent(const fs::Path& sender_dir, const std::vector<SentRecord>& records,
                         const std::optional<Answered>& answered = std::nullopt,
                         const Deadline& deadline = Deadline::none());

// What the perch sent, newest first: every record of `message_id`, or the
// newest `limit` records when no id is given. No spool or no record: none.
Result<std::vector<SentRecord>> sent_records(const fs::Path& sender_dir, std::optional<std::string_view> message_id,
                                             std::int64_t limit = 50);

// The body of a message: one this perch sent (its sent records) or one it
// holds; none when neither knows the id.
Result<std::optional<std::string>> body_of(const fs::Path& perch_dir, std::string_view message_id);

// Whole seconds since the Unix epoch, the fraction dropped. A clock set before
// the epoch cannot date a message: that is the fatal error "System clock
// before UNIX epoch", which the queueing and counting operations pass on.
// The clock is read in seconds (utc_now_seconds), so a clock past 2262 gives
// its true count rather than a nanosecond count wrapped round to before 1970.
Result<std::int64_t> now_unix_seconds();
Result<std::int64_t> unix_seconds(std::chrono::system_clock::time_point when);
Result<std::int64_t> unix_seconds(std::chrono::sys_seconds when);

// ---- Summaries for a view of the home, and their proof -----------------------------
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
                                         std::size_t content_cap);

// The newest `limit` messages in the spool, and those in it from `sender`,
// newest first by ShownMessage::order_ms (then by id).
Result<std::vector<ShownMessage>> thread_messages(const fs::Path& perch_dir, std::size_t limit);
Result<std::vector<ShownMessage>> messages_from(const fs::Path& perch_dir, std::string_view sender,
                                                std::size_t limit);

// When a message was stored and when a reader took it, for a picture of a
// spool's traffic.
struct MessageTiming {
  std::int64_t created_at = 0;  // seconds since the epoch
  bool read = false;            // shown to the agent
  std::int64_t read_ms = 0;     // when its reader took it, ms since the epoch; 0: not told
};

// The rows stored at or after the second `since`, at most the newest
// `limit`, oldest first. No spool: none, and none is created.
Result<std::vector<MessageTiming>> message_timings(const fs::Path& perch_dir, std::int64_t since, std::size_t limit);

}  // namespace lumo
