#include "common/spool_summary.hpp"

#include <algorithm>
#include <utility>

#include "common/platform/files.hpp"
#include "common/spool_store.hpp"

namespace lumo {

using spool_store::open_existing;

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
  if (delivered == kDeliveredInPart) return "shown_in_part";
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
                                         std::size_t content_cap, const Deadline& deadline) {
  // The spool's files read for the proof stay open until the connection is
  // closed (see platform::KeptOpen): closing them earlier would end the
  // connection's locks, and another process would then take the spool for
  // unused and rebuild its log index under this connection.
  platform::KeptOpen kept;
  ProvenSummary proven;
  auto found = open_existing(perch_dir, deadline);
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

Result<std::vector<ShownMessage>> messages_from(Spool& spool, std::string_view sender, std::size_t limit,
                                                const Deadline& deadline) {
  TRY_ASSIGN(sqlite::Database* const found, spool.existing(deadline));
  if (found == nullptr) return std::vector<ShownMessage>();
  TRY_ASSIGN(auto stmt, found->prepare(kThreadFrom));
  TRY(stmt.bind_text(1, sender));
  TRY(stmt.bind_int64(2, static_cast<std::int64_t>(limit)));
  return shown_rows(stmt);
}

Result<std::vector<ShownMessage>> thread_messages(Spool& spool, std::size_t limit, const Deadline& deadline) {
  TRY_ASSIGN(sqlite::Database* const found, spool.existing(deadline));
  if (found == nullptr) return std::vector<ShownMessage>();
  TRY_ASSIGN(auto stmt, found->prepare(kThreadTo));
  TRY(stmt.bind_int64(1, static_cast<std::int64_t>(limit)));
  return shown_rows(stmt);
}

}  // namespace lumo
