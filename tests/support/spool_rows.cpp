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
      db->prepare("SELECT id, from_id, body, ttl_seconds, delivered, deferred FROM messages ORDER BY id");
  while (stmt && stmt->step().value_or(false)) {
    rows.push_back({stmt->column_int64(0).value_or(-1), stmt->column_text(1).value_or("?"),
                    stmt->column_text(2).value_or("?"), stmt->column_int64(3).value_or(-1),
                    stmt->column_int64(4).value_or(-1), stmt->column_int64(5).value_or(-1)});
  }
  return rows;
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

}  // namespace lumo::testing_support
