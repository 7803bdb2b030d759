#include "common/spool.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <map>
#include <optional>
#include <utility>

#include "common/platform/files.hpp"
#include "common/recorded_process.hpp"
#include "common/util/utc_time.hpp"

namespace lumo {
namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS messages ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, "
    "ttl_seconds INTEGER NOT NULL DEFAULT 0, "
    "delivered INTEGER NOT NULL DEFAULT 0, "
    "deferred INTEGER NOT NULL DEFAULT 0)";

// Spools written before these columns existed gain them when first opened.
// `claimed_at`: when a reader claimed the row (milliseconds since the epoch;
// 0: not told), so that a claim is not kept alive by a process that took the
// reader's id. The rest is what this lumo adds to a message (see
// common/envelope.hpp), each with a default that a row written without it
// keeps: no id, no answer to anything, not urgent, not acknowledged, sending
// time not told.
constexpr sqlite::AddedColumn kAddedColumns[] = {
    {"messages", "delivered", "INTEGER NOT NULL DEFAULT 0"},
    {"messages", "deferred", "INTEGER NOT NULL DEFAULT 0"},
    {"messages", "claimed_at", "INTEGER NOT NULL DEFAULT 0"},
    {"messages", "message_id", "TEXT NOT NULL DEFAULT ''"},
    {"messages", "reply_to", "TEXT NOT NULL DEFAULT ''"},
    {"messages", "urgent", "INTEGER NOT NULL DEFAULT 0"},
    {"messages", "acknowledged", "INTEGER NOT NULL DEFAULT 0"},
    {"messages", "sent_ms", "INTEGER NOT NULL DEFAULT 0"},
};
constexpr std::string_view kTables[] = {kCreateTable};
constexpr std::string_view kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS messages_by_message_id ON messages (message_id)"};
// Compiles only when every added column and the index are there.
constexpr std::string_view kWholeLayout =
    "SELECT delivered, deferred, claimed_at, message_id, reply_to, urgent, acknowledged, sent_ms FROM messages "
    "INDEXED BY messages_by_message_id WHERE message_id = '' LIMIT 0";
constexpr sqlite::Schema kSpoolSchema{kTables, kAddedColumns, kIndexes, kWholeLayout};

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
constexpr std::string_view kCountPending =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= "
    "?1)";
constexpr std::string_view kCountAll = "SELECT COUNT(*) FROM messages";
constexpr std::string_view kBodySize = "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages";

constexpr std::string_view kSelectPending =
    "SELECT id, from_id, body, created_at, message_id, reply_to, urgent, ttl_seconds, sent_ms, acknowledged "
    "FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) AND (?2 IS NULL OR from_id = ?2) AND id > ?4 "
    "ORDER BY urgent <> 0 DESC, id LIMIT ?3";
constexpr std::string_view kNewestId = "SELECT COALESCE(MAX(id), 0) FROM messages";
constexpr std::string_view kSelectClaimers =
    "SELECT DISTINCT delivered, claimed_at FROM messages WHERE delivered < 0";
constexpr std::string_view kReleaseAll = "UPDATE messages SET delivered = 0 WHERE delivered = ?1 AND claimed_at = ?2";
constexpr std::string_view kClaim =
    "UPDATE messages SET delivered = ?1, claimed_at = ?4 WHERE id = ?2 AND delivered = ?3";
constexpr std::string_view kMark = "UPDATE messages SET delivered = ?1 WHERE id = ?2 AND delivered = ?3";
constexpr std::string_view kDrain =
    "DELETE FROM messages WHERE delivered > 0 OR (delivered = 0 AND ttl_seconds > 0 AND "
    "created_at + ttl_seconds < ?1)";


// How long a statement waits for other processes' locks before failing.

// Runs a query that yields one integer in column 0 of its single row.
Result<std::int64_t> query_integer(sqlite::Database& db, std::string_view sql,
                                   std::optional<std::int64_t> param = std::nullopt) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (param) {
    if (auto bound = stmt->bind_int64(1, *param); !bound) return std::unexpected(bound.error());
  }
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail("query returned no rows");
  return stmt->column_int64(0);
}

// The marker is best effort; one that is not a regular file is left alone.
void write_marker(const fs::Path& perch_dir) { (void)fs::write_file(perch_dir / kHasMessagesName, ""); }

// A perch directory that is a link (or lies below one) stands for a directory
// outside the lumery, which is never read or written through it.
Result<void> require_real_directory(const fs::Path& perch_dir) {
  switch (fs::kind(perch_dir)) {
    case fs::Kind::Directory:
    case fs::Kind::Absent: return {};
    case fs::Kind::Link: return fail("the perch directory is a link to elsewhere");
    default: return fail("the perch directory is not a directory");
  }
}

// Every lumo connection keeps the log and its index when it closes last,
// so that a count kept for the spool can be proven current later without
// opening it (read_unchanged_proof).
constexpr sqlite::StoreOptions kCreate{.missing = sqlite::Database::Missing::Create, .keep_log_files = true};

// The existing spool of a perch, or nothing when there is none; reading
// never creates a spool or a directory.
Result<std::optional<sqlite::Database>> open_existing_spool(const fs::Path& perch_dir,
                                                            const Deadline& deadline = Deadline::none()) {
  TRY_ASSIGN(auto found, sqlite::open_existing_store(perch_dir / kSpoolName, kSpoolSchema, deadline, kCreate));
  // A spool behind a linked perch directory is never reached, so it reads
  // as missing; say why instead.
  if (!found) TRY(require_real_directory(perch_dir));
  return found;
}

// An IMMEDIATE transaction, rolled back unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(sqlite::Database& db) {
    if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
    return Transaction(db);
  }
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() {
    if (db_ != nullptr) (void)db_->exec("ROLLBACK");
  }
  Result<void> commit() {
    auto done = db_->exec("COMMIT");
    if (done) db_ = nullptr;
    return done;
  }

 private:
  explicit Transaction(sqlite::Database& db) : db_(&db) {}
  sqlite::Database* db_;
};

Result<void> run(sqlite::Database& db, std::string_view sql, std::initializer_list<std::int64_t> params) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  int index = 1;
  for (const std::int64_t value : params) {
    if (auto bound = stmt->bind_int64(index++, value); !bound) return bound;
  }
  if (auto stepped = stmt->step(); !stepped) return std::unexpected(stepped.error());
  return {};
}

// One row of a query whose columns are those of kSelectPending.
SpoolMessage read_message(const sqlite::Statement& stmt) {
  return {.id = stmt.column_int64(0).value_or(0),
          .from_id = stmt.column_text_lossy(1),
          .body = stmt.column_text_lossy(2),
          .created_at = stmt.column_int64(3).value_or(0),
          .envelope = {.id = stmt.column_text_lossy(4),
                       .reply_to = stmt.column_text_lossy(5),
                       .ttl_seconds = std::max<std::int64_t>(stmt.column_int64(7).value_or(0), 0),
                       .urgent = stmt.column_int64(6).value_or(0) != 0,
                       .sent_ms = stmt.column_int64(8).value_or(0)},
          .acknowledged_ms = stmt.column_int64(9).value_or(0)};
}

Result<std::vector<SpoolMessage>> select_pending(sqlite::Database& db, const ClaimFilter& filter) {
  auto stmt = db.prepare(kSelectPending);
  if (!stmt) return std::unexpected(stmt.error());
  const auto now = now_unix_seconds();
  TRY(now);
  if (auto bound = stmt->bind_int64(1, *now); !bound) return std::unexpected(bound.error());
  if (filter.from_id) {
    if (auto bound = stmt->bind_text(2, *filter.from_id); !bound) return std::unexpected(bound.error());
  }
  if (auto bound = stmt->bind_int64(3, filter.limit.value_or(-1)); !bound) return std::unexpected(bound.error());
  if (auto bound = stmt->bind_int64(4, filter.after_id); !bound) return std::unexpected(bound.error());
  std::vector<SpoolMessage> messages;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return messages;
    messages.push_back(read_message(*stmt));
  }
}

// Claims whose reader is no longer alive go back to waiting.
Result<void> release_dead_claims(sqlite::Database& db) {
  auto stmt = db.prepare(kSelectClaimers);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::pair<std::int64_t, std::int64_t>> dead;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const auto claim = stmt->column_int64(0);
    const auto claimed_at = stmt->column_int64(1);
    if (!claim || !claimed_at) continue;
    const std::int64_t pid = -*claim;
    std::optional<std::chrono::system_clock::time_point> when;
    if (*claimed_at > 0) when = std::chrono::system_clock::time_point(std::chrono::milliseconds(*claimed_at));
    if (pid > UINT32_MAX || recorded_process(static_cast<std::uint32_t>(pid), when, std::chrono::milliseconds{1}) ==
                                RecordedProcess::Gone) {
      dead.emplace_back(*claim, *claimed_at);
    }
  }
  for (const auto& [claim, claimed_at] : dead) {
    if (auto done = run(db, kReleaseAll, {claim, claimed_at}); !done) return done;
  }
  return {};
}

// A reader's own marks (claims, and showing what it claimed) need not wait
// for the disk: a process that dies right after the commit leaves it in the
// file all the same, and only a machine that loses power can lose one, which
// makes a message wait again. Every other write (a message stored) waits.
class QuickCommits {
 public:
  explicit QuickCommits(sqlite::Database& db) : db_(db) { (void)db_.exec("PRAGMA synchronous = NORMAL"); }
  ~QuickCommits() { (void)db_.exec("PRAGMA synchronous = FULL"); }
  QuickCommits(const QuickCommits&) = delete;
  QuickCommits& operator=(const QuickCommits&) = delete;

 private:
  sqlite::Database& db_;
};

// Moves this reader's rows from one `delivered` value to another.
Result<void> mark(HeldSpool& spool, const std::vector<std::int64_t>& ids, std::int64_t from, std::int64_t to,
                  const Deadline& deadline) {
  if (ids.empty()) return {};
  auto db = spool.database(deadline);
  TRY(db);
  const QuickCommits quick(**db);
  auto tx = Transaction::begin(**db);
  if (!tx) return std::unexpected(tx.error());
  for (const std::int64_t id : ids) {
    if (auto done = run(**db, kMark, {to, id, from}); !done) return done;
  }
  return tx->commit();
}

std::int64_t claim_value(std::uint32_t reader_pid) { return -static_cast<std::int64_t>(reader_pid); }

}  // namespace

Result<std::vector<SpoolMessage>> pending_messages(const fs::Path& perch_dir, const Deadline& deadline) {
  auto db = open_spool(perch_dir, deadline);
  if (!db) return std::unexpected(db.error());
  return select_pending(*db, {});
}

Result<std::vector<SpoolMessage>> claim_pending(HeldSpool& spool, std::uint32_t reader_pid,
                                                const ClaimFilter& filter, const Deadline& deadline) {
  if (reader_pid == 0) return fail("a claim needs the reader's pid");
  auto db = spool.database(deadline);
  TRY(db);
  const QuickCommits quick(**db);
  auto tx = Transaction::begin(**db);
  if (!tx) return std::unexpected(tx.error());
  if (auto released = release_dead_claims(**db); !released) return std::unexpected(released.error());
  auto messages = select_pending(**db, filter);
  if (!messages) return messages;
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const std::int64_t claimed_at = now.time_since_epoch().count();
  for (const SpoolMessage& message : *messages) {
    if (auto done = run(**db, kClaim, {claim_value(reader_pid), message.id, 0, claimed_at}); !done) {
      return std::unexpected(done.error());
    }
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return messages;
}

Result<void> confirm_claimed(HeldSpool& spool, std::uint32_t reader_pid, const std::vector<std::int64_t>& ids,
                            const Deadline& deadline) {
  return mark(spool, ids, claim_value(reader_pid), 1, deadline);
}

Result<void> release_claimed(HeldSpool& spool, std::uint32_t reader_pid, const std::vector<std::int64_t>& ids,
                            const Deadline& deadline) {
  return mark(spool, ids, claim_value(reader_pid), 0, deadline);
}

Result<std::int64_t> newest_message_id(const fs::Path& perch_dir, const Deadline& deadline) {
  auto db = open_existing_spool(perch_dir, deadline);
  TRY(db);
  if (!*db) return 0;
  return query_integer(**db, kNewestId);
}

Result<std::int64_t> drain_spool(const fs::Path& perch_dir) {
  if (!fs::exists(perch_dir / kSpoolName)) return 0;
  auto db = open_spool(perch_dir);
  if (!db) return std::unexpected(db.error());
  const auto now = now_unix_seconds();
  TRY(now);
  if (auto done = run(*db, kDrain, {*now}); !done) return std::unexpected(done.error());
  return db->changes();
}

Result<sqlite::Database> open_spool(const fs::Path& perch_dir, const Deadline& deadline) {
  TRY(require_real_directory(perch_dir));
  TRY(fs::create_directories(perch_dir));
  return sqlite::open_store(perch_dir / kSpoolName, kSpoolSchema, deadline, kCreate);
}

namespace {

// The perch directories of the live HeldSpools of this process, with how many
// hold each.
std::mutex held_lock;
std::map<fs::Path, int>& held_dirs() {
  static std::map<fs::Path, int> dirs;
  return dirs;
}

}  // namespace

HeldSpool::HeldSpool(fs::Path perch_dir) : dir_(std::move(perch_dir).lexically_normal()) {
  const std::lock_guard lock(held_lock);
  ++held_dirs()[dir_];
}

HeldSpool::~HeldSpool() {
  db_.reset();  // closed before the spool stops counting as held
  const std::lock_guard lock(held_lock);
  if (const auto found = held_dirs().find(dir_); found != held_dirs().end() && --found->second == 0) {
    held_dirs().erase(found);
  }
}

bool held_by_this_process(const fs::Path& perch_dir) {
  const fs::Path dir = perch_dir.lexically_normal();
  const std::lock_guard lock(held_lock);
  return held_dirs().contains(dir);
}

Result<sqlite::Database*> HeldSpool::database(const Deadline& deadline) {
  if (db_ && db_->file_has_moved()) db_.reset();
  if (!db_) {
    TRY_ASSIGN(db_, open_spool(dir_, deadline));
  } else {
    db_->wait_within(deadline);
  }
  return &*db_;
}

Result<void> enqueue_message(const fs::Path& perch_dir, std::string_view from_id, std::string_view body,
                             const Deadline& deadline) {
  HeldSpool spool(perch_dir);
  return enqueue_message(spool, from_id, body, {}, deadline);
}

Result<Stored> enqueue_message(const fs::Path& perch_dir, std::string_view from_id, std::string_view body,
                               const Envelope& envelope, const Deadline& deadline) {
  HeldSpool spool(perch_dir);
  return enqueue_message(spool, from_id, body, envelope, {}, deadline);
}

Result<Stored> enqueue_message(HeldSpool& spool, std::string_view from_id, std::string_view body,
                               const Envelope& envelope, const std::function<void()>& stored,
                               const Deadline& deadline) {
  auto db = spool.database(deadline);
  TRY(db);
  const auto now = now_unix_seconds();
  TRY(now);
  auto stmt = (*db)->prepare(kInsertEnvelope);
  if (!stmt) return std::unexpected(stmt.error());
  for (auto bound : {stmt->bind_text(1, from_id), stmt->bind_text(2, body), stmt->bind_int64(3, *now),
                     stmt->bind_int64(4, envelope.ttl_seconds), stmt->bind_text(5, envelope.id),
                     stmt->bind_text(6, envelope.reply_to), stmt->bind_int64(7, envelope.urgent ? 1 : 0),
                     stmt->bind_int64(8, envelope.sent_ms)}) {
    if (!bound) return std::unexpected(bound.error());
  }
  if (auto stepped = stmt->step(); !stepped) return std::unexpected(stepped.error());
  const bool duplicate = (*db)->changes() == 0;
  if (stored) stored();
  if (!duplicate) write_marker(spool.dir());
  return Stored{duplicate};
}

Result<std::vector<Stored>> enqueue_messages(HeldSpool& spool, const std::vector<QueuedMessage>& messages) {
  auto db = spool.database();
  TRY(db);
  const auto now = now_unix_seconds();
  TRY(now);
  TRY((*db)->exec("BEGIN IMMEDIATE"));
  std::vector<Stored> answers;
  const auto inserted = [&]() -> Result<void> {
    TRY_ASSIGN(auto stored_already, (*db)->prepare(kStoredAlready));
    TRY_ASSIGN(auto stmt, (*db)->prepare(kInsertEnvelopeChecked));
    for (const QueuedMessage& message : messages) {
      const Envelope& envelope = message.envelope;
      if (!envelope.id.empty()) {
        TRY(stored_already.reset());
        TRY(stored_already.bind_text_kept(1, envelope.id));
        TRY_ASSIGN(const bool found, stored_already.step());
        if (found) {
          answers.push_back(Stored{true});
          continue;
        }
      }
      TRY(stmt.reset());
      // The texts stay in `messages` until the statement is reset for the next.
      for (auto bound : {stmt.bind_text_kept(1, message.from_id), stmt.bind_text_kept(2, message.body),
                         stmt.bind_int64(3, *now), stmt.bind_int64(4, envelope.ttl_seconds),
                         stmt.bind_text_kept(5, envelope.id), stmt.bind_text_kept(6, envelope.reply_to),
                         stmt.bind_int64(7, envelope.urgent ? 1 : 0), stmt.bind_int64(8, envelope.sent_ms)}) {
        TRY(bound);
      }
      TRY(stmt.step());
      answers.push_back(Stored{false});
    }
    return {};
  }();
  if (!inserted) {
    (void)(*db)->exec("ROLLBACK");
    return std::unexpected(inserted.error());
  }
  if (auto committed = (*db)->exec("COMMIT"); !committed) {
    (void)(*db)->exec("ROLLBACK");
    return std::unexpected(committed.error());
  }
  if (std::ranges::any_of(answers, [](const Stored& s) { return !s.duplicate; })) write_marker(spool.dir());
  return answers;
}

Result<void> enqueue_message(HeldSpool& spool, std::string_view from_id, std::string_view body,
                             const std::function<void()>& stored, const Deadline& deadline) {
  auto db = spool.database(deadline);
  TRY(db);
  const auto now = now_unix_seconds();
  TRY(now);
  auto stmt = (*db)->prepare(kInsert);
  if (!stmt) return std::unexpected(stmt.error());
  for (auto bound : {stmt->bind_text(1, from_id), stmt->bind_text(2, body), stmt->bind_int64(3, *now),
                     stmt->bind_int64(4, 0)}) {
    if (!bound) return bound;
  }
  if (auto stepped = stmt->step(); !stepped) return std::unexpected(stepped.error());
  if (stored) stored();
  write_marker(spool.dir());
  return {};
}

Result<std::int64_t> pending_count(const fs::Path& perch_dir) {
  const auto now = now_unix_seconds();
  TRY(now);
  auto db = open_existing_spool(perch_dir);
  TRY(db);
  if (!*db) return 0;
  return query_integer(**db, kCountPending, *now);
}

Result<SpoolStats> spool_stats(const fs::Path& perch_dir) {
  auto db = open_existing_spool(perch_dir);
  TRY(db);
  if (!*db) return SpoolStats{0, 0};
  auto count = query_integer(**db, kCountAll);
  if (!count) return std::unexpected(count.error());
  auto size = query_integer(**db, kBodySize);
  if (!size) return std::unexpected(size.error());
  return SpoolStats{*count, *size};
}

// --- Conversations --------------------------------------------------------

namespace {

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
constexpr std::string_view kInsertSent =
    "INSERT OR REPLACE INTO sent (message_id, to_id, body, reply_to, sent_ms, ttl_seconds, urgent, route) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view kSelectSent =
    "SELECT message_id, to_id, body, reply_to, sent_ms, ttl_seconds, urgent, route FROM sent "
    "WHERE (?1 IS NULL OR message_id = ?1) ORDER BY sent_ms DESC, rowid DESC LIMIT ?2";
constexpr std::string_view kSentBody = "SELECT body FROM sent WHERE message_id = ?1 LIMIT 1";
constexpr std::string_view kHasSentTable = "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'sent'";

constexpr std::string_view kSelectWithIds =
    "SELECT id, from_id, body, created_at, message_id, reply_to, urgent, ttl_seconds, sent_ms, acknowledged, "
    "delivered FROM messages WHERE message_id <> '' ORDER BY id";
constexpr std::string_view kSelectById =
    "SELECT id, from_id, body, created_at, message_id, reply_to, urgent, ttl_seconds, sent_ms, acknowledged, "
    "delivered FROM messages WHERE message_id = ?1 ORDER BY id LIMIT 1";
constexpr std::string_view kAcknowledge =
    "UPDATE messages SET acknowledged = ?2 WHERE message_id = ?1 AND acknowledged = 0";
constexpr std::string_view kCountById = "SELECT COUNT(*) FROM messages WHERE message_id = ?1";
constexpr std::string_view kHasAnswer =
    "SELECT COUNT(*) FROM messages WHERE reply_to = ?1 AND from_id = ?2";

// The state of a row read with kSelectById's columns, at `now`.
Receipt row_receipt(const SpoolMessage& message, std::int64_t delivered, std::int64_t now) {
  if (message.acknowledged_ms != 0) return Receipt::Acknowledged;
  if (delivered > 0) return Receipt::Delivered;
  const std::int64_t ttl = message.envelope.ttl_seconds;
  if (delivered == 0 && ttl > 0 && message.created_at + ttl < now) return Receipt::Expired;
  return Receipt::Stored;
}

Result<std::int64_t> text_count(sqlite::Database& db, std::string_view sql, std::string_view a,
                                std::optional<std::string_view> b = std::nullopt) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_text(1, a); !bound) return std::unexpected(bound.error());
  if (b) {
    if (auto bound = stmt->bind_text(2, *b); !bound) return std::unexpected(bound.error());
  }
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return 0;
  return stmt->column_int64(0);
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

Result<bool> has_sent_table(sqlite::Database& db) {
  auto stmt = db.prepare(kHasSentTable);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row;
}

}  // namespace

std::string_view receipt_word(Receipt receipt) {
  switch (receipt) {
    case Receipt::Stored: return "stored";
    case Receipt::Delivered: return "delivered";
    case Receipt::Acknowledged: return "acknowledged";
    case Receipt::Expired: return "expired";
    case Receipt::Queued: return "queued";
    case Receipt::Undeliverable: return "undeliverable";
    case Receipt::Unknown: break;
  }
  return "unknown";
}

Result<std::vector<ThreadRow>> rows_with_ids(const fs::Path& perch_dir) {
  auto db = open_existing_spool(perch_dir);
  TRY(db);
  std::vector<ThreadRow> rows;
  if (!*db) return rows;
  const auto now = now_unix_seconds();
  TRY(now);
  auto stmt = (*db)->prepare(kSelectWithIds);
  if (!stmt) return std::unexpected(stmt.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return rows;
    SpoolMessage message = read_message(*stmt);
    const std::int64_t delivered = stmt->column_int64(10).value_or(0);
    const Receipt receipt = row_receipt(message, delivered, *now);
    rows.push_back({std::move(message), receipt});
  }
}

constexpr std::string_view kSelectTimings =
    "SELECT created_at, delivered, claimed_at FROM (SELECT id, created_at, delivered, claimed_at FROM messages "
    "WHERE created_at >= ?1 ORDER BY id DESC LIMIT ?2) ORDER BY id";

Result<std::vector<MessageTiming>> message_timings(const fs::Path& perch_dir, std::int64_t since, std::size_t limit) {
  auto db = open_existing_spool(perch_dir);
  TRY(db);
  std::vector<MessageTiming> rows;
  if (!*db) return rows;
  auto stmt = (*db)->prepare(kSelectTimings);
  if (!stmt) return std::unexpected(stmt.error());
  TRY(stmt->bind_int64(1, since));
  TRY(stmt->bind_int64(2, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX))));
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return rows;
    const std::int64_t delivered = stmt->column_int64(1).value_or(0);
    rows.push_back({stmt->column_int64(0).value_or(0), delivered > 0,
                    delivered > 0 ? stmt->column_int64(2).value_or(0) : 0});
  }
}

Result<Receipt> receipt_of(const fs::Path& receiver_dir, std::string_view message_id) {
  auto db = open_existing_spool(receiver_dir);
  TRY(db);
  if (!*db) return Receipt::Unknown;
  const auto now = now_unix_seconds();
  TRY(now);
  auto stmt = (*db)->prepare(kSelectById);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_text(1, message_id); !bound) return std::unexpected(bound.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return Receipt::Unknown;
  return row_receipt(read_message(*stmt), stmt->column_int64(10).value_or(0), *now);
}

Result<std::vector<Receipt>> receipts_of(HeldSpool& spool, std::span<const std::string> message_ids) {
  TRY_ASSIGN(sqlite::Database* db, spool.database());
  TRY_ASSIGN(const std::int64_t now, now_unix_seconds());
  TRY_ASSIGN(auto stmt, db->prepare(kSelectById));
  std::vector<Receipt> receipts;
  receipts.reserve(message_ids.size());
  for (const std::string& message_id : message_ids) {
    TRY(stmt.reset());
    TRY(stmt.bind_text(1, message_id));
    TRY_ASSIGN(const bool row, stmt.step());
    receipts.push_back(row ? row_receipt(read_message(stmt), stmt.column_int64(10).value_or(0), now)
                           : Receipt::Unknown);
  }
  return receipts;
}

Result<std::int64_t> others_changes(HeldSpool& spool) {
  TRY_ASSIGN(sqlite::Database* db, spool.database());
  TRY_ASSIGN(auto stmt, db->prepare("PRAGMA data_version"));
  TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return fail("the spool tells no data version");
  return stmt.column_int64(0);
}

Result<bool> acknowledge_message(const fs::Path& perch_dir, std::string_view message_id, std::int64_t when_ms,
                                 const Deadline& deadline) {
  auto db = open_existing_spool(perch_dir, deadline);
  TRY(db);
  if (!*db) return false;
  auto found = text_count(**db, kCountById, message_id);
  TRY(found);
  if (*found == 0) return false;
  auto stmt = (*db)->prepare(kAcknowledge);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_text(1, message_id); !bound) return std::unexpected(bound.error());
  if (auto bound = stmt->bind_int64(2, when_ms); !bound) return std::unexpected(bound.error());
  if (auto stepped = stmt->step(); !stepped) return std::unexpected(stepped.error());
  return true;
}

Result<bool> has_answer(const fs::Path& perch_dir, std::string_view message_id, std::string_view from_id) {
  auto db = open_existing_spool(perch_dir);
  TRY(db);
  if (!*db) return false;
  auto count = text_count(**db, kHasAnswer, message_id, from_id);
  TRY(count);
  return *count > 0;
}

Result<void> record_sent(const fs::Path& sender_dir, const std::vector<SentRecord>& records,
                         const std::optional<Answered>& answered, const Deadline& deadline) {
  if (records.empty()) return {};
  TRY_ASSIGN(sqlite::Database db, open_spool(sender_dir, deadline));
  TRY_ASSIGN(auto tx, Transaction::begin(db));
  TRY(db.exec(kCreateSent));
  TRY_ASSIGN(auto stmt, db.prepare(kInsertSent));
  for (const SentRecord& record : records) {
    TRY(stmt.reset());
    for (auto bound : {stmt.bind_text_kept(1, record.message_id), stmt.bind_text_kept(2, record.to_id),
                       stmt.bind_text_kept(3, record.body), stmt.bind_text_kept(4, record.reply_to),
                       stmt.bind_int64(5, record.sent_ms), stmt.bind_int64(6, record.ttl_seconds),
                       stmt.bind_int64(7, record.urgent ? 1 : 0), stmt.bind_text_kept(8, record.route)}) {
      TRY(bound);
    }
    TRY(stmt.step());
  }
  if (answered) {
    TRY_ASSIGN(auto acknowledge, db.prepare(kAcknowledge));
    TRY(acknowledge.bind_text(1, answered->message_id));
    TRY(acknowledge.bind_int64(2, answered->when_ms));
    TRY(acknowledge.step());
  }
  return tx.commit();
}

Result<std::vector<SentRecord>> sent_records(const fs::Path& sender_dir, std::optional<std::string_view> message_id,
                                             std::int64_t limit) {
  auto db = open_existing_spool(sender_dir);
  TRY(db);
  std::vector<SentRecord> records;
  if (!*db) return records;
  auto has_table = has_sent_table(**db);
  TRY(has_table);
  if (!*has_table) return records;
  auto stmt = (*db)->prepare(kSelectSent);
  if (!stmt) return std::unexpected(stmt.error());
  if (message_id) {
    if (auto bound = stmt->bind_text(1, *message_id); !bound) return std::unexpected(bound.error());
  }
  if (auto bound = stmt->bind_int64(2, message_id ? -1 : limit); !bound) return std::unexpected(bound.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return records;
    records.push_back(read_sent(*stmt));
  }
}

Result<std::optional<std::string>> body_of(const fs::Path& perch_dir, std::string_view message_id) {
  auto db = open_existing_spool(perch_dir);
  TRY(db);
  if (!*db) return std::optional<std::string>();
  auto has_table = has_sent_table(**db);
  TRY(has_table);
  const std::string_view queries[] = {*has_table ? kSentBody : std::string_view(), kSelectById};
  for (const std::string_view sql : queries) {
    if (sql.empty()) continue;
    auto stmt = (*db)->prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_text(1, message_id); !bound) return std::unexpected(bound.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (*row) return std::optional<std::string>(stmt->column_text_lossy(sql == kSentBody ? 0 : 2));
  }
  return std::optional<std::string>();
}

Result<std::int64_t> now_unix_seconds() { return unix_seconds(utc_now_seconds()); }

Result<std::int64_t> unix_seconds(std::chrono::system_clock::time_point when) {
  return unix_seconds(std::chrono::floor<std::chrono::seconds>(when));
}

Result<std::int64_t> unix_seconds(std::chrono::sys_seconds when) {
  if (when < std::chrono::sys_seconds{})
    return std::unexpected(Error{"System clock before UNIX epoch", true});
  return when.time_since_epoch().count();
}

// ---- Summaries for a view of the home, and their proof -----------------------------

namespace {

// The waiting messages, the oldest of them, and the first moment one of them expires.
constexpr std::string_view kSummaryPending =
    "SELECT COUNT(*), MIN(created_at), MIN(CASE WHEN ttl_seconds > 0 THEN created_at + ttl_seconds END) "
    "FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr std::string_view kSummaryRecent =
    "SELECT id, from_id, substr(body, 1, 512), created_at, delivered, acknowledged, sent_ms FROM messages "
    "ORDER BY id DESC LIMIT ?1";
constexpr std::string_view kSummarySenders = "SELECT from_id, MAX(created_at) FROM messages GROUP BY from_id";
// A thread's messages, newest first by the sender's clock where the row
// tells it (as ShownMessage::order_ms), else by the second it was stored.
constexpr std::string_view kThreadTo =
    "SELECT id, from_id, substr(body, 1, 512), created_at, delivered, acknowledged, sent_ms FROM messages "
    "ORDER BY CASE WHEN sent_ms > 0 THEN sent_ms ELSE created_at * 1000 END DESC, id DESC LIMIT ?1";
constexpr std::string_view kThreadFrom =
    "SELECT id, from_id, substr(body, 1, 512), created_at, delivered, acknowledged, sent_ms FROM messages "
    "WHERE from_id = ?1 "
    "ORDER BY CASE WHEN sent_ms > 0 THEN sent_ms ELSE created_at * 1000 END DESC, id DESC LIMIT ?2";

// The state word of a row as its sender sees it.
std::string_view state_of(std::int64_t delivered, std::int64_t acknowledged) {
  if (acknowledged != 0) return "acknowledged";
  return delivered > 0 ? "delivered" : "stored";
}

// Rows of kSummaryRecent, kThreadTo or kThreadFrom, in their order.
Result<std::vector<ShownMessage>> shown_rows(sqlite::Statement& stmt) {
  std::vector<ShownMessage> rows;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return rows;
    const std::string body = stmt.column_text_lossy(2);
    rows.push_back({stmt.column_int64(0).value_or(0), stmt.column_text_lossy(1), body.substr(0, body.find('\n')),
                    stmt.column_int64(3).value_or(0),
                    std::string(state_of(stmt.column_int64(4).value_or(0), stmt.column_int64(5).value_or(0))),
                    std::max<std::int64_t>(0, stmt.column_int64(6).value_or(0))});
  }
}

Result<void> read_summary(sqlite::Database& db, bool full, std::int64_t now, SpoolSummary& summary) {
  auto pending = db.prepare(kSummaryPending);
  if (!pending) return std::unexpected(pending.error());
  if (auto bound = pending->bind_int64(1, now); !bound) return bound;
  auto row = pending->step();
  if (!row) return std::unexpected(row.error());
  if (*row) {
    summary.pending = pending->column_int64(0).value_or(0);
    summary.oldest_pending_at = pending->column_int64(1).value_or(0);
    if (const auto expires = pending->column_int64(2)) summary.valid_until = *expires;
  }
  if (!full) return {};
  auto recent = db.prepare(kSummaryRecent);
  if (!recent) return std::unexpected(recent.error());
  if (auto bound = recent->bind_int64(1, static_cast<std::int64_t>(kSummaryRecentRows)); !bound) return bound;
  auto rows = shown_rows(*recent);
  TRY(rows);
  summary.recent = std::move(*rows);
  auto senders = db.prepare(kSummarySenders);
  if (!senders) return std::unexpected(senders.error());
  for (;;) {
    auto next = senders->step();
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    summary.newest_from.emplace_back(senders->column_text_lossy(0), senders->column_int64(1).value_or(0));
  }
  return {};
}

}  // namespace

Result<ProvenSummary> read_spool_summary(const fs::Path& perch_dir, bool full, std::int64_t now,
                                         std::size_t content_cap) {
  // The spool's files read for the proof stay open until the connection is
  // closed (see platform::KeptOpen): closing them earlier would end the
  // connection's locks, and another process would then take the spool for
  // unused and rebuild its log index under this connection.
  platform::KeptOpen kept;
  ProvenSummary proven;
  auto found = open_existing_spool(perch_dir);
  TRY(found);
  if (!*found) {
    proven.proof.kind = sqlite::ProofKind::Absent;
    return proven;
  }
  sqlite::Database& db = **found;
  if (held_by_this_process(perch_dir)) {
    // Its files are not opened apart from SQLite here: read, with no proof.
    if (auto begun = db.exec("BEGIN"); !begun) return std::unexpected(begun.error());
    auto read = read_summary(db, full, now, proven.summary);
    (void)db.exec("COMMIT");
    TRY(read);
    return proven;
  }
  // The log index's header is read before and after the snapshot the counts
  // come from, with this connection open (so no other one rebuilds the
  // index): every commit changes it, so when it is the same at both ends,
  // no commit came in between, and the proof read in between (after the
  // snapshot's own reads, so a checkpoint of earlier commits is in it too)
  // describes that snapshot. Otherwise it proves nothing.
  const fs::Path file = perch_dir / kSpoolName;
  const auto before = sqlite::read_log_index_header(file, &kept);
  if (auto begun = db.exec("BEGIN"); !begun) return std::unexpected(begun.error());
  auto read = read_summary(db, full, now, proven.summary);
  const sqlite::UnchangedProof after = sqlite::read_unchanged_proof(file, content_cap, &kept);
  const auto still = sqlite::read_log_index_header(file, &kept);
  (void)db.exec("COMMIT");
  TRY(read);
  if (before && before == still && after.kind == sqlite::ProofKind::Proof) proven.proof = after;
  return proven;
}

Result<std::vector<ShownMessage>> messages_from(const fs::Path& perch_dir, std::string_view sender,
                                                std::size_t limit) {
  auto found = open_existing_spool(perch_dir);
  TRY(found);
  if (!*found) return std::vector<ShownMessage>();
  auto stmt = (*found)->prepare(kThreadFrom);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_text(1, sender); !bound) return std::unexpected(bound.error());
  if (auto bound = stmt->bind_int64(2, static_cast<std::int64_t>(limit)); !bound) return std::unexpected(bound.error());
  return shown_rows(*stmt);
}

Result<std::vector<ShownMessage>> thread_messages(const fs::Path& perch_dir, std::size_t limit) {
  auto found = open_existing_spool(perch_dir);
  TRY(found);
  if (!*found) return std::vector<ShownMessage>();
  auto stmt = (*found)->prepare(kThreadTo);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_int64(1, static_cast<std::int64_t>(limit)); !bound) return std::unexpected(bound.error());
  return shown_rows(*stmt);
}

}  // namespace lumo
