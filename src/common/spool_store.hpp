#pragma once

// What the spool's files (spool.cpp, spool_queue.cpp, spool_records.cpp,
// spool_summary.cpp) share: the one way a spool's connection is opened, and
// the pieces every query of it uses. Not for use outside them.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "common/spool.hpp"

namespace lumo::spool_store {

// The existing spool of a perch, or nothing when there is none; reading
// never creates a spool or a directory.
Result<std::optional<sqlite::Database>> open_existing(const fs::Path& perch_dir,
                                                      const Deadline& deadline = Deadline::none());

// Runs a query that yields one integer in column 0 of its single row.
Result<std::int64_t> query_integer(sqlite::Database& db, std::string_view sql,
                                   std::optional<std::int64_t> param = std::nullopt);

// An IMMEDIATE transaction, rolled back unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(sqlite::Database& db) {
    TRY(db.exec("BEGIN IMMEDIATE"));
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

// One row of a query whose columns are those of the queue's pending rows
// (id, from_id, body, created_at, message_id, reply_to, urgent, ttl_seconds,
// sent_ms, acknowledged).
SpoolMessage read_message(const sqlite::Statement& stmt);

}  // namespace lumo::spool_store
