#include "support/spool_rows.hpp"

#include "common/util/sqlite.hpp"

namespace lumo::testing_support {

std::vector<SpoolRow> spool_rows(const std::filesystem::path& perch_dir) {
  std::vector<SpoolRow> rows;
  const auto file = perch_dir / "spool.db";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return rows;
  auto db = sqlite::Database::open(file);
  if (!db) return rows;
  auto stmt =
      db->prepare("SELECT id, from_id, body, ttl_seconds, delivered, deferred, message_id FROM messages ORDER BY id");
  while (stmt && stmt->step().value_or(false)) {
    rows.push_back({stmt->column_int64(0).value_or(-1), stmt->column_text(1).value_or("?"),
                    stmt->column_text(2).value_or("?"), stmt->column_int64(3).value_or(-1),
                    stmt->column_int64(4).value_or(-1), stmt->column_int64(5).value_or(-1),
                    stmt->column_text(6).value_or("")});
  }
  return rows;
}

void set_delivered(const std::filesystem::path& perch_dir, const std::vector<std::int64_t>& states) {
  const auto rows = spool_rows(perch_dir);
  auto db = sqlite::Database::open(perch_dir / "spool.db");
  if (!db) return;
  for (std::size_t i = 0; i < rows.size() && i < states.size(); ++i) {
    auto stmt = db->prepare("UPDATE messages SET delivered = ?1 WHERE id = ?2");
    if (!stmt || !stmt->bind_int64(1, states[i]) || !stmt->bind_int64(2, rows[i].id)) return;
    (void)stmt->step();
  }
}

std::vector<std::string> spool_bodies(const std::filesystem::path& perch_dir) {
  std::vector<std::string> bodies;
  for (SpoolRow& row : spool_rows(perch_dir)) bodies.push_back(std::move(row.body));
  return bodies;
}

std::string spool_integrity(const std::filesystem::path& perch_dir) {
  auto db = sqlite::Database::open(perch_dir / "spool.db");
  if (!db) return db.error().message;
  auto stmt = db->prepare("PRAGMA integrity_check");
  if (!stmt) return stmt.error().message;
  auto row = stmt->step();
  if (!row || !*row) return "no answer";
  return stmt->column_text(0).value_or("not text");
}

LockedPlainSpool::LockedPlainSpool(const std::filesystem::path& perch_dir) {
  std::error_code ec;
  std::filesystem::create_directories(perch_dir, ec);
  auto db = sqlite::Database::open(perch_dir / "spool.db");
  if (!db) return;
  db_.emplace(std::move(*db));
  held_ = db_->exec("PRAGMA journal_mode = WAL").has_value() &&
          db_->exec("CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT "
                    "NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT "
                    "0, delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0)")
              .has_value() &&
          db_->exec("INSERT INTO messages (from_id, body, created_at) VALUES ('plain', 'committed', 0)")
              .has_value() &&
          db_->exec("BEGIN IMMEDIATE; INSERT INTO messages (from_id, body, created_at) VALUES ('holder', 'held', 0)")
              .has_value();
}

LockedPlainSpool::~LockedPlainSpool() {
  if (db_) (void)db_->exec("ROLLBACK");
}

}  // namespace lumo::testing_support
