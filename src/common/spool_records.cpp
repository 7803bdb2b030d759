/*
 * Turns rows of a spool's `messages` table into receipts, and keeps and reads back what the perch
 * sent in a second table, `sent`. Reads of single messages, thread rows and timings share one
 * pattern: fetch the connection with existing(), answer empty or Unknown when it is null, then
 * prepare, bind and step. row_receipt is the one place where the stored columns become a Receipt,
 * so the calls that report one agree. The `sent` table appears only once record_sent has run,
 * hence sent_records and body_of look for it before they query it. Acknowledging is one UPDATE
 * shared by acknowledge_message and record_sent.
 */
#include "common/spool_records.hpp"

#include <optional>
#include <utility>

#include "common/spool_store.hpp"

namespace lumo {

using spool_store::read_message;
using spool_store::Transaction;

namespace {

// The key is the pair of message and receiver, so one message sent to three perches keeps three
// rows under the same message_id.
constexpr std::string_view kCreateSent =
    "CREATE TABLE IF NOT EXISTS sent ("
    "message_id TEXT NOT NULL, "
    "to_id TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "reply_to TEXT NOT NULL DEFAULT '', "
    "sent_ms INTEGER NOT NULL, "
    "ttl_seconds INTEGER NOT NULL DEFAULT 0, "
    "urgent INTEGER NOT NULL DEFAULT 0, "
    "route TEXT NOT NULL DEFAULT '', "
    "PRIMARY KEY (message_id, to_id))";
// Recording the same message for the same receiver again replaces the earlier row, so a changed
// route or time wins and no duplicate error arises.
constexpr std::string_view kInsertSent =
    "INSERT OR REPLACE INTO sent (message_id, to_id, body, reply_to, sent_ms, ttl_seconds, urgent, route) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// An unbound ?1 is NULL in SQLite and lets every row through. Rows with an equal sent_ms are
// ordered by rowid, the later insert first.
constexpr std::string_view kSelectSent =
    "SELECT message_id, to_id, body, reply_to, sent_ms, ttl_seconds, urgent, route FROM sent "
    "WHERE (?1 IS NULL OR message_id = ?1) ORDER BY sent_ms DESC, rowid DESC LIMIT ?2";
constexpr std::string_view kSentBody = "SELECT body FROM sent WHERE message_id = ?1 LIMIT 1";
constexpr std::string_view kHasSentTable = "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'sent'";

// The first ten columns are in the order read_message expects; `delivered` follows as column 10
// and is read separately. Changing the order here breaks both, and kSelectById has to stay the
// same.
constexpr std::string_view kSelectWithIds =
    "SELECT id, from_id, body, created_at, message_id, reply_to, urgent, ttl_seconds, sent_ms, acknowledged, "
    "delivered FROM messages WHERE message_id <> '' ORDER BY id";
constexpr std::string_view kSelectById =
    "SELECT id, from_id, body, created_at, message_id, reply_to, urgent, ttl_seconds, sent_ms, acknowledged, "
    "delivered FROM messages WHERE message_id = ?1 ORDER BY id LIMIT 1";
// The test for 0 keeps the first acknowledgement time: acknowledged at 5000, a second call with
// 9000 changes no row.
constexpr std::string_view kAcknowledge =
    "UPDATE messages SET acknowledged = ?2 WHERE message_id = ?1 AND acknowledged = 0";
constexpr std::string_view kCountById = "SELECT COUNT(*) FROM messages WHERE message_id = ?1";
constexpr std::string_view kHasAnswer =
    "SELECT COUNT(*) FROM messages WHERE reply_to = ?1 AND from_id = ?2";

// The state of a row read with kSelectById's columns, at `now`.
Receipt row_receipt(const SpoolMessage& message, std::int64_t delivered, std::int64_t now) {
  // The order of these tests matters. An acknowledgement outranks whatever `delivered` says, and
  // the value 2 has to be caught before the test for > 0, which would report it as Delivered.
  if (message.acknowledged_ms != 0) return Receipt::Acknowledged;
  if (delivered == kDeliveredInPart) return Receipt::ShownInPart;
  if (delivered > 0) return Receipt::Delivered;
  const std::int64_t ttl = message.envelope.ttl_seconds;
  // Only a row with `delivered` exactly 0 can expire, and a ttl of 0 means it never does. The last
  // second still counts: created at 100 with a ttl of 10, it is Stored at 110 and Expired at 111.
  if (delivered == 0 && ttl > 0 && message.created_at + ttl < now) return Receipt::Expired;
  return Receipt::Stored;
}

// Runs a COUNT query with one or two text parameters; `b` is given only when the SQL has a ?2.
Result<std::int64_t> text_count(sqlite::Database& db, std::string_view sql, std::string_view a,
                                std::optional<std::string_view> b = std::nullopt) {
  TRY_ASSIGN(auto stmt, db.prepare(sql));
  TRY(stmt.bind_text(1, a));
  if (b) TRY(stmt.bind_text(2, *b));
  TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return 0;
  return stmt.column_int64(0);
}

SentRecord read_sent(const sqlite::Statement& stmt) {
  return {.message_id = stmt.column_text_lossy(0),
          .to_id = stmt.column_text_lossy(1),
          .body = stmt.column_text_lossy(2),
          .reply_to = stmt.column_text_lossy(3),
          .sent_ms = stmt.column_int64(4).value_or(0),
          .ttl_seconds = stmt.column_int64(5).value_or(0),
          .urgent = stmt.column_int64(6).value_or(0) != 0,
          .route = stmt.column_text_lossy(7)};
}

// The query yields a row only if the table exists, so the result of step is the answer. Preparing
// a SELECT on a missing table would fail instead of finding nothing.
Result<bool> has_sent_table(sqlite::Database& db) {
  TRY_ASSIGN(auto stmt, db.prepare(kHasSentTable));
  return stmt.step();
}

}  // namespace

// Without a default label, compilers that check switches over enums can point out an enumerator
// added later and not handled here.
std::string_view receipt_word(Receipt receipt) {
  switch (receipt) {
    case Receipt::Stored: return "stored";
    case Receipt::Delivered: return "delivered";
    case Receipt::ShownInPart: return "shown_in_part";
    case Receipt::Acknowledged: return "acknowledged";
    case Receipt::Expired: return "expired";
    case Receipt::Queued: return "queued";
    case Receipt::Undeliverable: return "undeliverable";
    case Receipt::Unknown: break;
  }
  return "unknown";
}

// The clock is read once, so all rows are judged against the same second. The receipt is worked
// out before the message is moved into the result.
Result<std::vector<ThreadRow>> rows_with_ids(Spool& spool, const Deadline& deadline) {
  TRY_ASSIGN(sqlite::Database* const db, spool.existing(deadline));
  std::vector<ThreadRow> rows;
  if (db == nullptr) return rows;
  TRY_ASSIGN(const std::int64_t now, now_unix_seconds());
  TRY_ASSIGN(auto stmt, db->prepare(kSelectWithIds));
  for (;;) {
    TRY_ASSIGN(const bool row, stmt.step());
    if (!row) return rows;
    SpoolMessage message = read_message(stmt);
    const std::int64_t delivered = stmt.column_int64(10).value_or(0);
    const Receipt receipt = row_receipt(message, delivered, now);
    rows.push_back({std::move(message), receipt});
  }
}

// The inner query picks the newest ?2 rows, the outer one turns them back to oldest first. With
// ids 1 to 5 and a limit of 2, the result is 4, 5.
constexpr std::string_view kSelectTimings =
    "SELECT created_at, delivered, claimed_at FROM (SELECT id, created_at, delivered, claimed_at FROM messages "
    "WHERE created_at >= ?1 ORDER BY id DESC LIMIT ?2) ORDER BY id";

Result<std::vector<MessageTiming>> message_timings(Spool& spool, std::int64_t since, std::size_t limit,
                                                   const Deadline& deadline) {
  TRY_ASSIGN(sqlite::Database* const db, spool.existing(deadline));
  std::vector<MessageTiming> rows;
  if (db == nullptr) return rows;
  TRY_ASSIGN(auto stmt, db->prepare(kSelectTimings));
  TRY(stmt.bind_int64(1, since));
  // SQLite takes a negative LIMIT as no limit, so a huge size_t is capped before the cast could
  // make it negative.
  TRY(stmt.bind_int64(2, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX))));
  for (;;) {
    TRY_ASSIGN(const bool row, stmt.step());
    if (!row) return rows;
    const std::int64_t delivered = stmt.column_int64(1).value_or(0);
    // The claim time is passed on only for delivered rows, those shown in part included; for
    // others it is 0, even if a reader has claimed them.
    rows.push_back({stmt.column_int64(0).value_or(0), delivered > 0,
                    delivered > 0 ? stmt.column_int64(2).value_or(0) : 0});
  }
}

Result<Receipt> receipt_of(Spool& receiver, std::string_view message_id, const Deadline& deadline) {
  TRY_ASSIGN(sqlite::Database* const db, receiver.existing(deadline));
  if (db == nullptr) return Receipt::Unknown;
  TRY_ASSIGN(const std::int64_t now, now_unix_seconds());
  TRY_ASSIGN(auto stmt, db->prepare(kSelectById));
  TRY(stmt.bind_text(1, message_id));
  TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return Receipt::Unknown;
  return row_receipt(read_message(stmt), stmt.column_int64(10).value_or(0), now);
}

// One prepared statement serves all ids.
Result<std::vector<Receipt>> receipts_of(Spool& spool, std::span<const std::string> message_ids,
                                         const Deadline& deadline) {
  TRY_ASSIGN(sqlite::Database* db, spool.database(deadline));
  TRY_ASSIGN(const std::int64_t now, now_unix_seconds());
  TRY_ASSIGN(auto stmt, db->prepare(kSelectById));
  std::vector<Receipt> receipts;
  receipts.reserve(message_ids.size());
  for (const std::string& message_id : message_ids) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so this comes
    // before the bind.
    TRY(stmt.reset());
    TRY(stmt.bind_text(1, message_id));
    TRY_ASSIGN(const bool row, stmt.step());
    // An id without a row still adds an entry, which keeps the answers aligned with `message_ids`.
    receipts.push_back(row ? row_receipt(read_message(stmt), stmt.column_int64(10).value_or(0), now)
                           : Receipt::Unknown);
  }
  return receipts;
}

// Commits made on this same connection do not change the number. It is only good for comparing
// with an earlier reading from the same connection; its size means nothing.
Result<std::int64_t> others_changes(Spool& spool, const Deadline& deadline) {
  TRY_ASSIGN(sqlite::Database* db, spool.database(deadline));
  TRY_ASSIGN(auto stmt, db->prepare("PRAGMA data_version"));
  TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return fail("the spool tells no data version");
  return stmt.column_int64(0);
}

Result<bool> acknowledge_message(Spool& spool, std::string_view message_id, std::int64_t when_ms,
                                 const Deadline& deadline) {
  TRY_ASSIGN(sqlite::Database* const db, spool.existing(deadline));
  if (db == nullptr) return false;
  // The UPDATE changes no row both when the id is missing and when it is already acknowledged.
  // Counting first tells these apart: the second case answers true.
  TRY_ASSIGN(const std::int64_t found, text_count(*db, kCountById, message_id));
  if (found == 0) return false;
  TRY_ASSIGN(auto stmt, db->prepare(kAcknowledge));
  TRY(stmt.bind_text(1, message_id));
  TRY(stmt.bind_int64(2, when_ms));
  TRY(stmt.step());
  return true;
}

Result<bool> has_answer(Spool& spool, std::string_view message_id, std::string_view from_id,
                        const Deadline& deadline) {
  TRY_ASSIGN(sqlite::Database* const db, spool.existing(deadline));
  if (db == nullptr) return false;
  TRY_ASSIGN(const std::int64_t count, text_count(*db, kHasAnswer, message_id, from_id));
  return count > 0;
}

Result<void> record_sent(Spool& sender, const std::vector<SentRecord>& records,
                         const std::optional<Answered>& answered, const Deadline& deadline) {
  // With no records the call ends before the spool is opened, and `answered` is not looked at.
  if (records.empty()) return {};
  TRY_ASSIGN(sqlite::Database* const connection, sender.database(deadline));
  sqlite::Database& db = *connection;
  // Any early return from here on destroys `tx`, which rolls back the records, the acknowledgement
  // and a table created just below.
  TRY_ASSIGN(auto tx, Transaction::begin(db));
  TRY(db.exec(kCreateSent));
  TRY_ASSIGN(auto stmt, db.prepare(kInsertSent));
  for (const SentRecord& record : records) {
    TRY(stmt.reset());
    // All eight binds run before the first result is checked; a failed one still ends the call
    // before the step.
    for (auto bound : {stmt.bind_text_kept(1, record.message_id), stmt.bind_text_kept(2, record.to_id),
                       stmt.bind_text_kept(3, record.body), stmt.bind_text_kept(4, record.reply_to),
                       stmt.bind_int64(5, record.sent_ms), stmt.bind_int64(6, record.ttl_seconds),
                       stmt.bind_int64(7, record.urgent ? 1 : 0), stmt.bind_text_kept(8, record.route)}) {
      TRY(bound);
    }
    TRY(stmt.step());
  }
  // If the spool holds no row of the answered id, the UPDATE matches nothing and the records are
  // committed all the same.
  if (answered) {
    TRY_ASSIGN(auto acknowledge, db.prepare(kAcknowledge));
    TRY(acknowledge.bind_text(1, answered->message_id));
    TRY(acknowledge.bind_int64(2, answered->when_ms));
    TRY(acknowledge.step());
  }
  return tx.commit();
}

Result<std::vector<SentRecord>> sent_records(Spool& sender, std::optional<std::string_view> message_id,
                                             std::int64_t limit, const Deadline& deadline) {
  TRY_ASSIGN(sqlite::Database* const db, sender.existing(deadline));
  std::vector<SentRecord> records;
  if (db == nullptr) return records;
  TRY_ASSIGN(const bool has_table, has_sent_table(*db));
  if (!has_table) return records;
  TRY_ASSIGN(auto stmt, db->prepare(kSelectSent));
  if (message_id) TRY(stmt.bind_text(1, *message_id));
  // With an id, -1 lifts the limit so that every receiver's record is returned; `limit` counts
  // only without an id.
  TRY(stmt.bind_int64(2, message_id ? -1 : limit));
  for (;;) {
    TRY_ASSIGN(const bool row, stmt.step());
    if (!row) return records;
    records.push_back(read_sent(stmt));
  }
}

Result<std::optional<std::string>> body_of(Spool& spool, std::string_view message_id, const Deadline& deadline) {
  TRY_ASSIGN(sqlite::Database* const db, spool.existing(deadline));
  if (db == nullptr) return std::optional<std::string>();
  TRY_ASSIGN(const bool has_table, has_sent_table(*db));
  // The sent records are asked first and win if both tables know the id. Without the table, an
  // empty entry stands in its place and is skipped.
  const std::string_view queries[] = {has_table ? kSentBody : std::string_view(), kSelectById};
  for (const std::string_view sql : queries) {
    if (sql.empty()) continue;
    TRY_ASSIGN(auto stmt, db->prepare(sql));
    TRY(stmt.bind_text(1, message_id));
    TRY_ASSIGN(const bool row, stmt.step());
    // The body is column 0 in kSentBody but column 2 in kSelectById.
    if (row) return std::optional<std::string>(stmt.column_text_lossy(sql == kSentBody ? 0 : 2));
  }
  return std::optional<std::string>();
}

}  // namespace lumo
