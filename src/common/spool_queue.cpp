/*
 * Stores messages as rows and moves them through the states of the `delivered` column: 0 waits, a
 * negative value is a reader's claim, 1 is shown. A reader claims rows, shows them, then confirms,
 * marks as shown in part or releases them under the same pid. Each such update names the state it
 * expects, so a row that has moved on is left alone. Storing inserts the row first, then tells the
 * caller, and writes the marker file last. Claims and multi-row changes run in one transaction
 * each.
 */
#include "common/spool_queue.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "common/recorded_process.hpp"
#include "common/spool_store.hpp"

namespace lumo {

using spool_store::query_integer;
using spool_store::read_message;
using spool_store::Transaction;

namespace {

// The columns not named here take their defaults, so the row has an empty message id and is not
// urgent.
constexpr std::string_view kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";
// A message with an id is stored once: a second copy (a sender that queued
// what a receiver had stored, or a frame sent again) changes nothing.
constexpr std::string_view kInsertEnvelope =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, message_id, reply_to, urgent, "
    "sent_ms) SELECT ?1, ?2, ?3, ?4, 0, ?5, ?6, ?7, ?8 "
    "WHERE ?5 = '' OR NOT EXISTS (SELECT 1 FROM messages WHERE message_id = ?5)";
// The same, for a message already known not to be stored: within a
// transaction that looked first (kStoredAlready), a plain insert of one row,
// which needs no journal of its own.
constexpr std::string_view kInsertEnvelopeChecked =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, message_id, reply_to, urgent, "
    "sent_ms) VALUES (?1, ?2, ?3, ?4, 0, ?5, ?6, ?7, ?8)";
constexpr std::string_view kStoredAlready = "SELECT 1 FROM messages WHERE message_id = ?1 LIMIT 1";
// A ttl of 0 or less means no expiry. A message created at 100 with ttl 10 still counts at second
// 110 and is out at 111; kSelectPending uses the same test and kDrain its exact opposite, so the
// three must change together.
constexpr std::string_view kCountPending =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= "
    "?1)";
constexpr std::string_view kCountAll = "SELECT COUNT(*) FROM messages";
// SUM over no rows is NULL, which COALESCE turns into 0.
constexpr std::string_view kBodySize = "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages";

// The first ten columns stand in the order read_message takes them by number. An unbound ?2 is
// NULL and lets every sender through. Urgent messages come first, and within each group the lower
// id.
constexpr std::string_view kSelectPending =
    "SELECT id, from_id, body, created_at, message_id, reply_to, urgent, ttl_seconds, sent_ms, acknowledged "
    "FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) AND (?2 IS NULL OR from_id = ?2) AND id > ?4 "
    "ORDER BY urgent <> 0 DESC, id LIMIT ?3";
constexpr std::string_view kNewestId = "SELECT COALESCE(MAX(id), 0) FROM messages";
// Rows claimed in one claim_pending call share pid and time, so DISTINCT asks about each such
// batch once.
constexpr std::string_view kSelectClaimers =
    "SELECT DISTINCT delivered, claimed_at FROM messages WHERE delivered < 0";
// Matching the time as well spares a live reader that was given a dead one's pid: of the rows at
// -700, those with the dead claim's time go back and the newer ones stay.
constexpr std::string_view kReleaseAll = "UPDATE messages SET delivered = 0 WHERE delivered = ?1 AND claimed_at = ?2";
// The test on the old value makes this a compare-and-set: a row in another state is not taken.
constexpr std::string_view kClaim =
    "UPDATE messages SET delivered = ?1, claimed_at = ?4 WHERE id = ?2 AND delivered = ?3";
constexpr std::string_view kMark = "UPDATE messages SET delivered = ?1 WHERE id = ?2 AND delivered = ?3";
// Expiry is not tested, so a row asked for by number can be claimed after its ttl. `delivered`
// comes last, as column 10, behind the ten that read_message uses.
constexpr std::string_view kSelectRow =
    "SELECT id, from_id, body, created_at, message_id, reply_to, urgent, ttl_seconds, sent_ms, acknowledged, "
    "delivered FROM messages WHERE id = ?1 AND (delivered = 0 OR delivered = 2)";
// Claimed rows stay even when expired, because their reader may still be showing them.
constexpr std::string_view kDrain =
    "DELETE FROM messages WHERE delivered = 1 OR (delivered = 0 AND ttl_seconds > 0 AND "
    "created_at + ttl_seconds < ?1)";


// The marker is best effort; one that is not a regular file is left alone.
void write_marker(const fs::Path& perch_dir) { (void)fs::write_file(perch_dir / kHasMessagesName, ""); }

// Binds the integers to ?1, ?2 and so on in list order. One step is enough, as the statements
// passed here return no rows; an update that matches nothing is still a success.
Result<void> run(sqlite::Database& db, std::string_view sql, std::initializer_list<std::int64_t> params) {
  TRY_ASSIGN(auto stmt, db.prepare(sql));
  int index = 1;
  for (const std::int64_t value : params) TRY(stmt.bind_int64(index++, value));
  TRY(stmt.step());
  return {};
}

Result<std::vector<SpoolMessage>> select_pending(sqlite::Database& db, const ClaimFilter& filter) {
  TRY_ASSIGN(auto stmt, db.prepare(kSelectPending));
  TRY_ASSIGN(const std::int64_t now, now_unix_seconds());
  TRY(stmt.bind_int64(1, now));
  // Left unbound without a sender, which SQLite reads as NULL.
  if (filter.from_id) TRY(stmt.bind_text(2, *filter.from_id));
  // SQLite takes a negative LIMIT as no limit.
  TRY(stmt.bind_int64(3, filter.limit.value_or(-1)));
  TRY(stmt.bind_int64(4, filter.after_id));
  std::vector<SpoolMessage> messages;
  for (;;) {
    TRY_ASSIGN(const bool row, stmt.step());
    if (!row) return messages;
    messages.push_back(read_message(stmt));
  }
}

// Claims whose reader is no longer alive go back to waiting.
Result<void> release_dead_claims(sqlite::Database& db) {
  TRY_ASSIGN(auto stmt, db.prepare(kSelectClaimers));
  // Collected first and released after the query has ended, since updating rows that a running
  // SELECT still reads can change what it returns.
  std::vector<std::pair<std::int64_t, std::int64_t>> dead;
  for (;;) {
    TRY_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    const auto claim = stmt.column_int64(0);
    const auto claimed_at = stmt.column_int64(1);
    if (!claim || !claimed_at) continue;
    const std::int64_t pid = -*claim;
    std::optional<std::chrono::system_clock::time_point> when;
    // Without a recorded time (0) `when` stays empty, and the check has just the pid to go by.
    if (*claimed_at > 0) when = std::chrono::system_clock::time_point(std::chrono::milliseconds(*claimed_at));
    // The range test must come before the cast, which would turn 4294967297 into pid 1. Any answer
    // other than Gone leaves the claim in place.
    if (pid > UINT32_MAX || recorded_process(static_cast<std::uint32_t>(pid), when, std::chrono::milliseconds{1}) ==
                                RecordedProcess::Gone) {
      dead.emplace_back(*claim, *claimed_at);
    }
  }
  for (const auto& [claim, claimed_at] : dead) TRY(run(db, kReleaseAll, {claim, claimed_at}));
  return {};
}

// A reader's own marks (claims, and showing what it claimed) need not wait
// for the disk: a process that dies right after the commit leaves it in the
// file all the same, and only a machine that loses power can lose one, which
// makes a message wait again. Every other write (a message stored) waits.
class QuickCommits {
 public:
  explicit QuickCommits(sqlite::Database& db) : db_(db) { (void)db_.exec("PRAGMA synchronous = NORMAL"); }
  // Sets FULL whatever the level was before: the Spool keeps this connection, and messages stored
  // through it later must wait for the disk.
  ~QuickCommits() { (void)db_.exec("PRAGMA synchronous = FULL"); }
  QuickCommits(const QuickCommits&) = delete;
  QuickCommits& operator=(const QuickCommits&) = delete;

 private:
  sqlite::Database& db_;
};

// Moves this reader's rows from one `delivered` value to another.
Result<void> mark(Spool& spool, const std::vector<std::int64_t>& ids, std::int64_t from, std::int64_t to,
                  const Deadline& deadline) {
  // Returns before the spool is opened, so an empty list costs nothing.
  if (ids.empty()) return {};
  TRY_ASSIGN(sqlite::Database* const db, spool.database(deadline));
  // Must come before the transaction: SQLite refuses to change this setting inside one. Locals are
  // destroyed in reverse, so the transaction also ends before FULL is set again.
  const QuickCommits quick(*db);
  TRY_ASSIGN(auto tx, Transaction::begin(*db));
  for (const std::int64_t id : ids) TRY(run(*db, kMark, {to, id, from}));
  return tx.commit();
}

// Widened before the minus sign, so pid 700 gives -700; negating the unsigned value would wrap to
// a large positive number.
std::int64_t claim_value(std::uint32_t reader_pid) { return -static_cast<std::int64_t>(reader_pid); }

}  // namespace

// Looks without claiming: the rows stay at 0, and another reader can still take them.
Result<std::vector<SpoolMessage>> pending_messages(Spool& spool, const Deadline& deadline) {
  TRY_ASSIGN(sqlite::Database* const db, spool.database(deadline));
  return select_pending(*db, {});
}

Result<std::vector<SpoolMessage>> claim_pending(Spool& spool, std::uint32_t reader_pid,
                                                const ClaimFilter& filter, const Deadline& deadline) {
  // Minus 0 is 0, the waiting state, so such a claim would hold nothing.
  if (reader_pid == 0) return fail("a claim needs the reader's pid");
  TRY_ASSIGN(sqlite::Database* const db, spool.database(deadline));
  const QuickCommits quick(*db);
  TRY_ASSIGN(auto tx, Transaction::begin(*db));
  // Comes before the select, in the same transaction, so that messages a dead reader left behind
  // are handed out by this very call.
  TRY(release_dead_claims(*db));
  TRY_ASSIGN(std::vector<SpoolMessage> messages, select_pending(*db, filter));
  // Read once, so that the whole batch carries one time and can be released as one.
  const std::int64_t claimed_at = now_unix_ms();
  for (const SpoolMessage& message : messages) {
    TRY(run(*db, kClaim, {claim_value(reader_pid), message.id, 0, claimed_at}));
  }
  // The messages are handed over after the commit; if it fails the caller gets the error and shows
  // nothing.
  TRY(tx.commit());
  return messages;
}

// Needs the pid the claim was made with: rows claimed under another one are passed over without an
// error. Confirmed rows are then open to drain_spool.
Result<void> confirm_claimed(Spool& spool, std::uint32_t reader_pid, const std::vector<std::int64_t>& ids,
                            const Deadline& deadline) {
  return mark(spool, ids, claim_value(reader_pid), 1, deadline);
}

Result<void> mark_shown_in_part(Spool& spool, std::uint32_t reader_pid, const std::vector<std::int64_t>& ids,
                                const Deadline& deadline) {
  return mark(spool, ids, claim_value(reader_pid), kDeliveredInPart, deadline);
}

Result<std::optional<SpoolMessage>> claim_row(Spool& spool, std::uint32_t reader_pid, std::int64_t id,
                                              const Deadline& deadline) {
  if (reader_pid == 0) return fail("a claim needs the reader's pid");
  TRY_ASSIGN(sqlite::Database* const db, spool.database(deadline));
  TRY_ASSIGN(auto tx, Transaction::begin(*db));
  SpoolMessage message;
  // The state the row was found in, 0 or 2, which the claim below must still find.
  std::int64_t was = 0;
  {
    // The block ends the select before the row is updated and the transaction committed.
    TRY_ASSIGN(auto stmt, db->prepare(kSelectRow));
    TRY(stmt.bind_int64(1, id));
    TRY_ASSIGN(const bool row, stmt.step());
    // Also the answer for a row that another reader has claimed or that was shown in full. Dead
    // claims are not released here, so a row held by one is not found until claim_pending has run.
    if (!row) return std::optional<SpoolMessage>();
    message = read_message(stmt);
    was = stmt.column_int64(10).value_or(0);
  }
  TRY(run(*db, kClaim, {claim_value(reader_pid), id, was, now_unix_ms()}));
  TRY(tx.commit());
  return std::optional<SpoolMessage>(std::move(message));
}

// Puts the rows back to 0, where the next claim finds them unless they have expired by then.
Result<void> release_claimed(Spool& spool, std::uint32_t reader_pid, const std::vector<std::int64_t>& ids,
                            const Deadline& deadline) {
  return mark(spool, ids, claim_value(reader_pid), 0, deadline);
}

Result<std::int64_t> newest_message_id(Spool& spool, const Deadline& deadline) {
  TRY_ASSIGN(sqlite::Database* const db, spool.existing(deadline));
  // No spool yet: 0 lies below the ids SQLite gives out, so used as after_id it leaves out no
  // message.
  if (db == nullptr) return 0;
  return query_integer(*db, kNewestId);
}

Result<std::int64_t> drain_spool(Spool& spool, const Deadline& deadline) {
  // database() would create a missing spool, and draining must not.
  if (!fs::exists(spool.dir() / kSpoolName)) return 0;
  TRY_ASSIGN(sqlite::Database* const db, spool.database(deadline));
  TRY_ASSIGN(const std::int64_t now, now_unix_seconds());
  TRY(run(*db, kDrain, {now}));
  // Counts the rows of the last change on this connection, so no other write may come between the
  // delete and this line.
  return db->changes();
}

Result<Stored> enqueue_message(Spool& spool, std::string_view from_id, std::string_view body,
                               const Envelope& envelope, const std::function<void()>& stored,
                               const Deadline& deadline) {
  TRY_ASSIGN(sqlite::Database* const db, spool.database(deadline));
  TRY_ASSIGN(const std::int64_t now, now_unix_seconds());
  TRY_ASSIGN(auto stmt, db->prepare(kInsertEnvelope));
  // The list runs all the binds before the loop looks at the first result; the first failure is
  // then returned and nothing is inserted.
  for (auto bound : {stmt.bind_text(1, from_id), stmt.bind_text(2, body), stmt.bind_int64(3, now),
                     stmt.bind_int64(4, envelope.ttl_seconds), stmt.bind_text(5, envelope.id),
                     stmt.bind_text(6, envelope.reply_to), stmt.bind_int64(7, envelope.urgent ? 1 : 0),
                     stmt.bind_int64(8, envelope.sent_ms)}) {
    TRY(bound);
  }
  TRY(stmt.step());
  // No row changed means the id was there already. Messages with an empty id are not compared, so
  // two alike are both stored.
  const bool duplicate = db->changes() == 0;
  // Runs for a duplicate too, as the message is in the spool either way, and before the marker is
  // written.
  if (stored) stored();
  if (!duplicate) write_marker(spool.dir());
  return Stored{duplicate};
}

// Stores the batch in one transaction with one creation time: an error on any message returns
// before the commit. The answers keep the order of `messages`, one for each.
Result<std::vector<Stored>> enqueue_messages(Spool& spool, const std::vector<QueuedMessage>& messages) {
  TRY_ASSIGN(sqlite::Database* const db, spool.database());
  TRY_ASSIGN(const std::int64_t now, now_unix_seconds());
  TRY_ASSIGN(auto tx, Transaction::begin(*db));
  std::vector<Stored> answers;
  {
    // The statements are finished before the commit.
    TRY_ASSIGN(auto stored_already, db->prepare(kStoredAlready));
    TRY_ASSIGN(auto stmt, db->prepare(kInsertEnvelopeChecked));
    for (const QueuedMessage& message : messages) {
      const Envelope& envelope = message.envelope;
      if (!envelope.id.empty()) {
        // SQLite refuses new bindings on a statement that was stepped and not reset.
        TRY(stored_already.reset());
        TRY(stored_already.bind_text_kept(1, envelope.id));
        // Also sees rows this transaction has just inserted: ids a, b, a give the answers new,
        // new, duplicate.
        TRY_ASSIGN(const bool found, stored_already.step());
        if (found) {
          answers.push_back(Stored{true});
          continue;
        }
      }
      TRY(stmt.reset());
      // The texts stay in `messages` until the statement is reset for the next.
      for (auto bound : {stmt.bind_text_kept(1, message.from_id), stmt.bind_text_kept(2, message.body),
                         stmt.bind_int64(3, now), stmt.bind_int64(4, envelope.ttl_seconds),
                         stmt.bind_text_kept(5, envelope.id), stmt.bind_text_kept(6, envelope.reply_to),
                         stmt.bind_int64(7, envelope.urgent ? 1 : 0), stmt.bind_int64(8, envelope.sent_ms)}) {
        TRY(bound);
      }
      TRY(stmt.step());
      answers.push_back(Stored{false});
    }
  }
  TRY(tx.commit());
  // Written after the commit, so a reader drawn by the marker finds the rows.
  if (std::ranges::any_of(answers, [](const Stored& s) { return !s.duplicate; })) write_marker(spool.dir());
  return answers;
}

// The form without an envelope: ttl 0 keeps the message from expiring, and with no id to compare
// it is stored each time.
Result<void> enqueue_message(Spool& spool, std::string_view from_id, std::string_view body,
                             const std::function<void()>& stored, const Deadline& deadline) {
  TRY_ASSIGN(sqlite::Database* const db, spool.database(deadline));
  TRY_ASSIGN(const std::int64_t now, now_unix_seconds());
  TRY_ASSIGN(auto stmt, db->prepare(kInsert));
  for (auto bound : {stmt.bind_text(1, from_id), stmt.bind_text(2, body), stmt.bind_int64(3, now),
                     stmt.bind_int64(4, 0)}) {
    TRY(bound);
  }
  TRY(stmt.step());
  if (stored) stored();
  write_marker(spool.dir());
  return {};
}

Result<std::int64_t> pending_count(Spool& spool, const Deadline& deadline) {
  // Read before the spool is looked for, so a clock set before 1970 is an error even where there
  // is no spool.
  TRY_ASSIGN(const std::int64_t now, now_unix_seconds());
  TRY_ASSIGN(sqlite::Database* const db, spool.existing(deadline));
  if (db == nullptr) return 0;
  // Claimed rows are not at 0 and so do not count as pending.
  return query_integer(*db, kCountPending, now);
}

Result<SpoolStats> spool_stats(Spool& spool, const Deadline& deadline) {
  TRY_ASSIGN(sqlite::Database* const db, spool.existing(deadline));
  // A missing spool reads as an empty one and is not created.
  if (db == nullptr) return SpoolStats{0, 0};
  TRY_ASSIGN(const std::int64_t count, query_integer(*db, kCountAll));
  TRY_ASSIGN(const std::int64_t size, query_integer(*db, kBodySize));
  return SpoolStats{count, size};
}

}  // namespace lumo
