#include "common/spool.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "common/spool_store.hpp"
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

}  // namespace

namespace spool_store {

Result<std::optional<sqlite::Database>> open_existing(const fs::Path& perch_dir, const Deadline& deadline) {
  TRY_ASSIGN(auto found, sqlite::open_existing_store(perch_dir / kSpoolName, kSpoolSchema, deadline, kCreate));
  // A spool behind a linked perch directory is never reached, so it reads
  // as missing; say why instead.
  if (!found) TRY(require_real_directory(perch_dir));
  return found;
}

Result<std::int64_t> query_integer(sqlite::Database& db, std::string_view sql,
                                   std::optional<std::int64_t> param) {
  TRY_ASSIGN(auto stmt, db.prepare(sql));
  if (param) TRY(stmt.bind_int64(1, *param));
  TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return fail("query returned no rows");
  return stmt.column_int64(0);
}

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

}  // namespace spool_store

Result<sqlite::Database> open_spool(const fs::Path& perch_dir, const Deadline& deadline) {
  TRY(require_real_directory(perch_dir));
  TRY(fs::create_directories(perch_dir));
  return sqlite::open_store(perch_dir / kSpoolName, kSpoolSchema, deadline, kCreate);
}

namespace {

// The perch directories of the live Spools of this process, with how many
// hold each.
std::mutex held_lock;
std::map<fs::Path, int>& held_dirs() {
  static std::map<fs::Path, int> dirs;
  return dirs;
}

}  // namespace

Spool::Spool(fs::Path perch_dir) : dir_(std::move(perch_dir).lexically_normal()) {
  const std::lock_guard lock(held_lock);
  ++held_dirs()[dir_];
}

Spool::~Spool() {
  db_.reset();  // closed before the spool stops counting as held
  const std::lock_guard lock(held_lock);
  if (const auto found = held_dirs().find(dir_); found != held_dirs().end() && --found->second == 0) {
    held_dirs().erase(found);
  }
}

bool held_by_this_process(const fs::Path& perch_dir) {
  {
    // Most processes hold none: a listing then asks for every perch at no cost.
    const std::lock_guard lock(held_lock);
    if (held_dirs().empty()) return false;
  }
  const fs::Path dir = perch_dir.lexically_normal();
  const std::lock_guard lock(held_lock);
  return held_dirs().contains(dir);
}

Result<sqlite::Database*> Spool::database(const Deadline& deadline) {
  if (db_ && db_->file_has_moved()) db_.reset();
  if (!db_) {
    TRY_ASSIGN(db_, open_spool(dir_, deadline));
  } else {
    db_->wait_within(deadline);
  }
  return &*db_;
}

Result<sqlite::Database*> Spool::existing(const Deadline& deadline) {
  if (db_ && db_->file_has_moved()) db_.reset();
  if (!db_) {
    TRY_ASSIGN(auto found, spool_store::open_existing(dir_, deadline));
    if (!found) return nullptr;
    db_ = std::move(*found);
  } else {
    db_->wait_within(deadline);
  }
  return &*db_;
}

std::int64_t now_unix_ms() {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()).time_since_epoch().count();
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

}  // namespace lumo
