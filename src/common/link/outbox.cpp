/*
 * Keeps mail for other homes in an SQLite file until the receiving home answers for it, along with
 * the latest known state of each message. On the sending side queue() adds a row, waiting() reads
 * the rows not marked sent, published() marks them, and record() deletes them once a receipt says
 * stored, refused or further on; unsend() makes marked rows wait again. On the receiving side
 * watch() and took() note mail whose senders are to hear of it, and told() and refusals_told()
 * cross off what they have heard. Changes to rows run in transactions on the one connection, db_.
 */
#include "common/link/outbox.hpp"

#include <chrono>

namespace lumo {
namespace {

// AUTOINCREMENT keeps SQLite from giving a deleted row's id to later mail, so an id held in sent,
// or as a reader's position in waiting(), cannot come to mean another message. No foreign key ties
// sent.row to outbox.id, so code that deletes from outbox has to delete from sent as well.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS outbox ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " message_id TEXT NOT NULL,"
    " to_home TEXT NOT NULL,"
    " to_perch TEXT NOT NULL,"
    " from_perch TEXT NOT NULL,"
    " body TEXT NOT NULL,"
    " envelope TEXT NOT NULL,"
    " created_ms INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS receipts ("
    " message_id TEXT NOT NULL,"
    " recipient TEXT NOT NULL,"
    " state INTEGER NOT NULL,"
    " reason TEXT NOT NULL DEFAULT '',"
    " at_ms INTEGER NOT NULL,"
    " PRIMARY KEY (message_id, recipient));"
    "CREATE TABLE IF NOT EXISTS watched ("
    " message_id TEXT NOT NULL,"
    " perch TEXT NOT NULL,"
    " from_home TEXT NOT NULL,"
    " told INTEGER NOT NULL,"
    " since_ms INTEGER NOT NULL,"
    " PRIMARY KEY (message_id, perch, from_home));"
    "CREATE INDEX IF NOT EXISTS watched_by_perch ON watched (perch);"
    // Mail whose sender has not heard "stored" yet (told 1).
    "CREATE INDEX IF NOT EXISTS watched_untold ON watched (since_ms) WHERE told = 1;"
    // The outbox rows the server acknowledged, kept until the receiving
    // home says it stored them: into which of that home's streams (the
    // server's time it was made), and when.
    "CREATE TABLE IF NOT EXISTS sent ("
    " row INTEGER PRIMARY KEY,"
    " to_home TEXT NOT NULL,"
    " stream_made INTEGER NOT NULL,"
    " at_ms INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS outbox_by_message ON outbox (message_id);"
    "CREATE TABLE IF NOT EXISTS refused ("
    " message_id TEXT NOT NULL,"
    " perch TEXT NOT NULL,"
    " from_home TEXT NOT NULL,"
    " reason TEXT NOT NULL,"
    " since_ms INTEGER NOT NULL,"
    " PRIMARY KEY (message_id, perch, from_home));";
constexpr std::string_view kTables[] = {kSchema};
// Every table and index is made where missing at each open (a statement that
// finds them there writes nothing).
constexpr sqlite::Schema kOutboxSchema{kTables, {}, {}, {}};

// Milliseconds since the Unix epoch by the wall clock, which can be set back, so these times order
// rows only roughly.
std::int64_t now_ms() {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()).time_since_epoch().count();
}

// Runs `work` inside one immediate transaction, rolled back when it fails.
template <class Work>
Result<void> in_transaction(sqlite::Database& db, Work work) {
  // IMMEDIATE takes the write lock here, so a clash with another writer shows before any work is
  // done and not at a later statement.
  TRY(db.exec("BEGIN IMMEDIATE"));
  // The work is a callable of its own so that a TRY failing in it leaves only that callable, and
  // control still comes back here for the rollback.
  if (auto done = work(); !done) {
    (void)db.exec("ROLLBACK");
    return done;
  }
  // A COMMIT that fails as busy leaves the transaction open, and the next BEGIN on this connection
  // would then fail, hence the rollback here too.
  if (auto committed = db.exec("COMMIT"); !committed) {
    (void)db.exec("ROLLBACK");
    return committed;
  }
  return {};
}

// The same without waiting for the disk: for the watch list, whose loss
// with the machine's power only keeps a sender from hearing how its mail
// went on past stored. Every other write waits.
template <class Work>
Result<void> in_quick_transaction(sqlite::Database& db, Work work) {
  // SQLite does not let this setting change inside a transaction, so it is switched before BEGIN
  // and back after COMMIT or ROLLBACK.
  TRY(db.exec("PRAGMA synchronous = NORMAL"));
  auto done = in_transaction(db, work);
  // Restored before the outcome is looked at, so that failed work does not leave later writes on
  // this connection at NORMAL. When both fail, the work's own error is the one returned.
  auto restored = db.exec("PRAGMA synchronous = FULL");
  if (!done) return done;
  return restored;
}

// Undeliverable is final; otherwise a state only moves forward, which the
// states' numbers follow (Undeliverable, 3, comes after Stored and never
// after Delivered or Acknowledged; Expired, 6, comes after Stored alone, and
// nothing after it).
constexpr std::string_view kPutReceipt =
    "INSERT INTO receipts (message_id, recipient, state, reason, at_ms) VALUES (?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT (message_id, recipient) DO UPDATE SET state = excluded.state,"
    " reason = excluded.reason, at_ms = excluded.at_ms"
    " WHERE receipts.state <> 3 AND excluded.state > receipts.state";

// The receipts of the outbox rows numbered ?1 to ?2 say Published, under
// the same rule (a recipient is PERCH@HOME).
constexpr std::string_view kPublishedReceipts =
    "INSERT INTO receipts (message_id, recipient, state, reason, at_ms)"
    " SELECT message_id, to_perch || '@' || to_home, 1, '', ?3 FROM outbox WHERE id BETWEEN ?1 AND ?2"
    " ON CONFLICT (message_id, recipient) DO UPDATE SET state = excluded.state,"
    " reason = excluded.reason, at_ms = excluded.at_ms"
    " WHERE receipts.state <> 3 AND excluded.state > receipts.state";

// Expects a statement prepared from kPutReceipt. A receipt that comes late is no error: with state
// 4 on record, an arriving 1 fails the condition 1 > 4, the row keeps its state, reason and time,
// and the step still succeeds. The same state arriving twice likewise keeps the first reason and
// time.
Result<void> put_receipt(sqlite::Statement& statement, std::string_view message_id, std::string_view recipient,
                         const RemoteReceipt& receipt) {
  // The texts are the caller's, which outlive this step; the next call
  // resets the statement before it binds anew.
  TRY(statement.reset());
  TRY(statement.bind_text_kept(1, message_id));
  TRY(statement.bind_text_kept(2, recipient));
  TRY(statement.bind_int64(3, static_cast<std::int64_t>(receipt.state)));
  TRY(statement.bind_text_kept(4, receipt.reason));
  TRY(statement.bind_int64(5, now_ms()));
  TRY(statement.step());
  return {};
}

}  // namespace

// The switch has no default, so a compiler can warn when a new state lacks a word; the line after
// it serves only values outside the enumerators.
std::string_view remote_state_word(RemoteState state) {
  switch (state) {
    case RemoteState::Queued: return "queued";
    case RemoteState::Published: return "published";
    case RemoteState::Stored: return "stored";
    case RemoteState::Undeliverable: return "undeliverable";
    case RemoteState::Delivered: return "delivered";
    case RemoteState::Acknowledged: return "acknowledged";
    case RemoteState::Expired: return "expired";
  }
  return "queued";
}

// Accepts only the four words listed here; "queued", "published" and "undeliverable" give nullopt
// like any unknown word. Comparing with remote_state_word() keeps the spelling in one place.
std::optional<RemoteState> remote_state_of_word(std::string_view word) {
  for (const RemoteState state :
       {RemoteState::Stored, RemoteState::Delivered, RemoteState::Acknowledged, RemoteState::Expired}) {
    if (word == remote_state_word(state)) return state;
  }
  return std::nullopt;
}

// Queued and Published both become Queued, so a caller of this coarser form cannot tell whether
// the server already has the mail.
Receipt receipt_of_remote(const RemoteReceipt& receipt) {
  switch (receipt.state) {
    case RemoteState::Queued:
    case RemoteState::Published: return Receipt::Queued;
    case RemoteState::Stored: return Receipt::Stored;
    case RemoteState::Undeliverable: return Receipt::Undeliverable;
    case RemoteState::Delivered: return Receipt::Delivered;
    case RemoteState::Acknowledged: return Receipt::Acknowledged;
    case RemoteState::Expired: return Receipt::Expired;
  }
  return Receipt::Unknown;
}

// Folds every failure into nullopt: no regular file at the path, a store that does not open, no
// receipt for this recipient, or a receipt in an unknown state. Callers who must tell these apart
// need Outbox::receipt() itself.
std::optional<RemoteReceipt> remote_receipt_with_reason(const fs::Path& outbox_path, std::string_view message_id,
                                                        std::string_view recipient) {
  if (fs::kind(outbox_path) != fs::Kind::File) return std::nullopt;
  auto outbox = Outbox::open_existing(outbox_path);
  // The first test is for an error, the second for a store that open_existing() did not find; the
  // receipt below is checked the same way.
  if (!outbox || !*outbox) return std::nullopt;
  auto receipt = (*outbox)->receipt(message_id, recipient);
  if (!receipt || !*receipt) return std::nullopt;
  return **receipt;
}

std::optional<Receipt> remote_receipt(const fs::Path& outbox_path, std::string_view message_id,
                                      std::string_view recipient) {
  const auto receipt = remote_receipt_with_reason(outbox_path, message_id, recipient);
  if (!receipt) return std::nullopt;
  return receipt_of_remote(*receipt);
}

// The directories come first because SQLite creates a missing database file but not the
// directories above it.
Result<Outbox> Outbox::open(const fs::Path& path) {
  TRY(fs::create_directories(path.parent_path()));
  TRY_ASSIGN(sqlite::Database db, sqlite::open_store(path, kOutboxSchema, Deadline::none()));
  return Outbox(std::move(db));
}

// Unlike open(), makes no directories, and reports a missing store as an empty optional instead of
// an error.
Result<std::optional<Outbox>> Outbox::open_existing(const fs::Path& path) {
  TRY_ASSIGN(std::optional<sqlite::Database> db, sqlite::open_existing_store(path, kOutboxSchema, Deadline::none()));
  if (!db) return std::nullopt;
  return std::optional<Outbox>(Outbox(std::move(*db)));
}

// The mail and its Queued receipt are written together, so neither is left without the other if
// one step fails. Queueing the same message to the same recipient again adds a second outbox row,
// since no unique key forbids it, while the receipt stays a single row and does not fall back from
// a later state.
Result<void> Outbox::queue(const OutgoingMail& mail) {
  return in_transaction(db_, [&]() -> Result<void> {
    TRY_ASSIGN(auto insert, db_.prepare("INSERT INTO outbox (message_id, to_home, to_perch, from_perch, body, "
                                        "envelope, created_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    TRY(insert.bind_text(1, mail.message_id));
    TRY(insert.bind_text(2, mail.to.home));
    TRY(insert.bind_text(3, mail.to.perch));
    TRY(insert.bind_text(4, mail.from_perch));
    TRY(insert.bind_text(5, mail.body));
    TRY(insert.bind_text(6, envelope_line(mail.envelope)));
    TRY(insert.bind_int64(7, now_ms()));
    TRY(insert.step());
    TRY_ASSIGN(auto receipt, db_.prepare(kPutReceipt));
    // The address is the receipt's key and has to equal the to_perch, '@', to_home that
    // kPublishedReceipts puts together; otherwise published() would start a second receipt instead
    // of moving this one on.
    return put_receipt(receipt, mail.message_id, mail.to.address(), {RemoteState::Queued, {}});
  });
}

// Reads one page in the order of queueing, leaving out rows marked in sent. The caller passes the
// last row it saw to get the next page: with rows 4 to 8, row 6 marked sent, a limit of 2 and
// after_row 5, the result is rows 7 and 8. Nothing is marked by reading, so the same call gives
// the same mail until published() or record() changes it.
Result<std::vector<OutgoingMail>> Outbox::waiting(std::int64_t limit, std::int64_t after_row) {
  TRY_ASSIGN(auto select, db_.prepare("SELECT id, message_id, to_home, to_perch, from_perch, body, envelope "
                                      "FROM outbox WHERE id > ?2 AND NOT EXISTS (SELECT 1 FROM sent WHERE row = outbox.id)"
                                      " ORDER BY id LIMIT ?1"));
  TRY(select.bind_int64(1, limit));
  TRY(select.bind_int64(2, after_row));
  std::vector<OutgoingMail> mails;
  for (;;) {
    TRY_ASSIGN(const bool row, select.step());
    if (!row) break;
    OutgoingMail mail;
    TRY_ASSIGN(mail.row, select.column_int64(0));
    TRY_ASSIGN(mail.message_id, select.column_text(1));
    TRY_ASSIGN(mail.to.home, select.column_text(2));
    TRY_ASSIGN(mail.to.perch, select.column_text(3));
    TRY_ASSIGN(mail.from_perch, select.column_text(4));
    TRY_ASSIGN(mail.body, select.column_text(5));
    TRY_ASSIGN(const std::string line, select.column_text(6));
    // A line that does not parse is no error here: the mail is still returned, with the envelope
    // it was constructed with.
    if (auto envelope = parse_envelope_line(line)) mail.envelope = *envelope;
    mails.push_back(std::move(mail));
  }
  return mails;
}

Result<std::int64_t> Outbox::waiting_count() {
  TRY_ASSIGN(auto count,
             db_.prepare("SELECT count(*) FROM outbox WHERE NOT EXISTS (SELECT 1 FROM sent WHERE row = outbox.id)"));
  // An ungrouped count(*) yields exactly one row, even over an empty table, so the step's answer
  // needs no check.
  TRY(count.step());
  return count.column_int64(0);
}

// Marks the mails as sent without deleting them, so that unsend() can bring them back. Each mail's
// row must be the id that waiting() gave it, as both the receipts and the marks go by that number.
// The streams map a home to the time its stream was made.
Result<void> Outbox::published(std::span<const OutgoingMail> mails,
                               const std::map<std::string, std::int64_t, std::less<>>& streams) {
  if (mails.empty()) return {};
  // Rows of `mails` numbered one after the other have their receipts noted
  // in one statement each: every number of such a range is a row of
  // `mails`, so no other row is touched.
  return in_transaction(db_, [&]() -> Result<void> {
    TRY_ASSIGN(auto receipts, db_.prepare(kPublishedReceipts));
    // REPLACE because row is the primary key: a mail published again takes the new stream and time
    // in place of the old mark.
    TRY_ASSIGN(auto sent, db_.prepare("INSERT OR REPLACE INTO sent (row, to_home, stream_made, at_ms)"
                                      " VALUES (?1, ?2, ?3, ?4)"));
    const std::int64_t now = now_ms();
    for (std::size_t first = 0; first < mails.size();) {
      // Extends the range while the next row is exactly one higher. Rows 4, 5, 6, 9 give the
      // ranges 4 to 6 and 9 to 9, so two statements instead of four. Rows out of order only make
      // shorter ranges, not wrong ones.
      std::size_t last = first;
      while (last + 1 < mails.size() && mails[last + 1].row == mails[last].row + 1) ++last;
      TRY(receipts.reset());
      TRY(receipts.bind_int64(1, mails[first].row));
      TRY(receipts.bind_int64(2, mails[last].row));
      TRY(receipts.bind_int64(3, now));
      TRY(receipts.step());
      first = last + 1;
    }
    for (const OutgoingMail& mail : mails) {
      const auto made = streams.find(mail.to.home);
      TRY(sent.reset());
      TRY(sent.bind_int64(1, mail.row));
      TRY(sent.bind_text_kept(2, mail.to.home));
      // A home missing from the map gets kStreamUnknown, which differs from any real time given to
      // unsend(), so such a mark is then dropped and the mail waits again.
      TRY(sent.bind_int64(3, made == streams.end() ? kStreamUnknown : made->second));
      TRY(sent.bind_int64(4, now));
      TRY(sent.step());
    }
    return {};
  });
}

// Gives a home once for each different stream time on its marks, so a home whose mail went into
// two streams appears twice, its entries next to each other.
Result<std::vector<std::pair<std::string, std::int64_t>>> Outbox::sent_streams() {
  TRY_ASSIGN(auto select, db_.prepare("SELECT DISTINCT to_home, stream_made FROM sent ORDER BY to_home"));
  std::vector<std::pair<std::string, std::int64_t>> streams;
  for (;;) {
    TRY_ASSIGN(const bool row, select.step());
    if (!row) return streams;
    TRY_ASSIGN(std::string home, select.column_text(0));
    TRY_ASSIGN(const std::int64_t made, select.column_int64(1));
    streams.emplace_back(std::move(home), made);
  }
}

// Drops the home's marks made for any stream but the given one, so waiting() returns those mails
// again; their outbox rows were still there, and their receipts go on saying Published. With rows
// 4 and 5 marked for a stream made at 100 and row 6 at 200, unsend(home, 200) frees 4 and 5 and
// returns 2.
Result<std::int64_t> Outbox::unsend(std::string_view home, std::int64_t stream_made) {
  std::int64_t count = 0;
  TRY(in_transaction(db_, [&]() -> Result<void> {
    TRY_ASSIGN(auto remove, db_.prepare("DELETE FROM sent WHERE to_home = ?1 AND stream_made <> ?2"));
    TRY(remove.bind_text(1, home));
    TRY(remove.bind_int64(2, stream_made));
    TRY(remove.step());
    // Read straight after the DELETE, before another statement that changes rows can replace the
    // count.
    count = db_.changes();
    return {};
  }));
  return count;
}

// Notes each receipt and, unless it says only Queued or Published, takes the mail out of the
// outbox. That goes by the state that arrived, not by whether the receipt on record moved, so a
// late or repeated Stored still clears rows left behind. One failure undoes the whole batch.
Result<void> Outbox::record(std::span<const ArrivedReceipt> receipts) {
  if (receipts.empty()) return {};
  return in_transaction(db_, [&]() -> Result<void> {
    TRY_ASSIGN(auto statement, db_.prepare(kPutReceipt));
    // A message the receiving home stored (or refused) leaves the outbox.
    TRY_ASSIGN(auto unsent, db_.prepare("DELETE FROM sent WHERE row IN (SELECT id FROM outbox"
                                        " WHERE message_id = ?1 AND to_home = ?2 AND to_perch = ?3)"));
    TRY_ASSIGN(auto remove,
               db_.prepare("DELETE FROM outbox WHERE message_id = ?1 AND to_home = ?2 AND to_perch = ?3"));
    for (const ArrivedReceipt& one : receipts) {
      TRY(put_receipt(statement, one.message_id, one.recipient, one.receipt));
      // Splits at the last '@', so "a@b@c" is perch "a@b" at home "c". A recipient without one
      // still gets its receipt noted, but no outbox row can be matched to it.
      const auto at = one.recipient.rfind('@');
      if (one.receipt.state == RemoteState::Queued || one.receipt.state == RemoteState::Published ||
          at == std::string::npos) {
        continue;
      }
      const std::string_view perch = std::string_view(one.recipient).substr(0, at);
      const std::string_view home = std::string_view(one.recipient).substr(at + 1);
      // The order matters: the first DELETE finds its rows through outbox, and with the outbox
      // rows gone it would match nothing and leave the marks behind.
      for (sqlite::Statement* step : {&unsent, &remove}) {
        TRY(step->reset());
        TRY(step->bind_text_kept(1, one.message_id));
        TRY(step->bind_text(2, home));
        TRY(step->bind_text(3, perch));
        TRY(step->step());
      }
    }
    return {};
  });
}

// An empty optional means no receipt is on record; an error means the read failed or the state is
// out of range.
Result<std::optional<RemoteReceipt>> Outbox::receipt(std::string_view message_id, std::string_view recipient) {
  TRY_ASSIGN(auto select, db_.prepare("SELECT state, reason FROM receipts WHERE message_id = ?1 AND recipient = ?2"));
  TRY(select.bind_text(1, message_id));
  TRY(select.bind_text(2, recipient));
  TRY_ASSIGN(const bool row, select.step());
  if (!row) return std::nullopt;
  TRY_ASSIGN(const std::int64_t state, select.column_int64(0));
  // Checked before the cast, so that a number with no enumerator does not become a RemoteState: 6
  // (Expired) passes, 7 fails. A state numbered above Expired needs this bound raised.
  if (state < 0 || state > static_cast<std::int64_t>(RemoteState::Expired)) {
    return fail("the outbox holds a receipt in an unknown state");
  }
  RemoteReceipt receipt{static_cast<RemoteState>(state), select.column_text_lossy(1)};
  return std::optional<RemoteReceipt>(receipt);
}

// IGNORE leaves a mail already on the list as it is, so a message that arrives again does not set
// back what its sender has been told. A since_ms of zero or less means the caller has no time for
// it, and the present one is used.
Result<void> Outbox::watch(std::span<const WatchedMail> mails) {
  if (mails.empty()) return {};
  return in_quick_transaction(db_, [&]() -> Result<void> {
    TRY_ASSIGN(auto insert, db_.prepare("INSERT OR IGNORE INTO watched (message_id, perch, from_home, told, since_ms)"
                                        " VALUES (?1, ?2, ?3, ?4, ?5)"));
    const std::int64_t now = now_ms();
    for (const WatchedMail& mail : mails) {
      TRY(insert.reset());
      TRY(insert.bind_text_kept(1, mail.message_id));
      TRY(insert.bind_text_kept(2, mail.perch));
      TRY(insert.bind_text_kept(3, mail.from_home));
      TRY(insert.bind_int64(4, static_cast<std::int64_t>(mail.told)));
      TRY(insert.bind_int64(5, mail.since_ms > 0 ? mail.since_ms : now));
      TRY(insert.step());
    }
    return {};
  });
}

// Writes the stored and the refused mail in one transaction, and in the kind that waits for the
// disk, unlike watch(): once this returns without error, both lists are on record together. Mail
// seen before is ignored in either table, so a repeated refusal keeps its first reason and time.
Result<void> Outbox::took(std::span<const WatchedMail> stored, std::span<const RefusedMail> refused) {
  if (stored.empty() && refused.empty()) return {};
  return in_transaction(db_, [&]() -> Result<void> {
    TRY_ASSIGN(auto watch, db_.prepare("INSERT OR IGNORE INTO watched (message_id, perch, from_home, told, since_ms)"
                                       " VALUES (?1, ?2, ?3, ?4, ?5)"));
    TRY_ASSIGN(auto refuse, db_.prepare("INSERT OR IGNORE INTO refused (message_id, perch, from_home, reason, since_ms)"
                                        " VALUES (?1, ?2, ?3, ?4, ?5)"));
    const std::int64_t now = now_ms();
    for (const WatchedMail& mail : stored) {
      TRY(watch.reset());
      TRY(watch.bind_text_kept(1, mail.message_id));
      TRY(watch.bind_text_kept(2, mail.perch));
      TRY(watch.bind_text_kept(3, mail.from_home));
      TRY(watch.bind_int64(4, static_cast<std::int64_t>(mail.told)));
      TRY(watch.bind_int64(5, mail.since_ms > 0 ? mail.since_ms : now));
      TRY(watch.step());
    }
    for (const RefusedMail& mail : refused) {
      TRY(refuse.reset());
      TRY(refuse.bind_text_kept(1, mail.message_id));
      TRY(refuse.bind_text_kept(2, mail.perch));
      TRY(refuse.bind_text_kept(3, mail.from_home));
      TRY(refuse.bind_text_kept(4, mail.reason));
      TRY(refuse.bind_int64(5, now));
      TRY(refuse.step());
    }
    return {};
  });
}

// Oldest first, and reading removes nothing: a mail comes back on each call until told() raises
// its state or deletes it. The condition is written out as told = 1 to match that of the index
// watched_untold, so SQLite can use that small index, already in since_ms order.
Result<std::vector<WatchedMail>> Outbox::untold_stored(std::int64_t limit) {
  TRY_ASSIGN(auto select, db_.prepare("SELECT message_id, perch, from_home, since_ms FROM watched"
                                      " WHERE told = 1 ORDER BY since_ms LIMIT ?1"));
  TRY(select.bind_int64(1, limit));
  std::vector<WatchedMail> mails;
  for (;;) {
    TRY_ASSIGN(const bool row, select.step());
    if (!row) return mails;
    WatchedMail mail;
    TRY_ASSIGN(mail.message_id, select.column_text(0));
    TRY_ASSIGN(mail.perch, select.column_text(1));
    TRY_ASSIGN(mail.from_home, select.column_text(2));
    TRY_ASSIGN(mail.since_ms, select.column_int64(3));
    // Not read from the row, because the condition admits only state 1, Published.
    mail.told = RemoteState::Published;
    mails.push_back(std::move(mail));
  }
}

// Rows stay until refusals_told() deletes them, so a refusal that could not be passed on is
// returned again by a later call.
Result<std::vector<RefusedMail>> Outbox::untold_refused(std::int64_t limit) {
  TRY_ASSIGN(auto select, db_.prepare("SELECT message_id, perch, from_home, reason FROM refused"
                                      " ORDER BY since_ms LIMIT ?1"));
  TRY(select.bind_int64(1, limit));
  std::vector<RefusedMail> mails;
  for (;;) {
    TRY_ASSIGN(const bool row, select.step());
    if (!row) return mails;
    RefusedMail mail;
    TRY_ASSIGN(mail.message_id, select.column_text(0));
    TRY_ASSIGN(mail.perch, select.column_text(1));
    TRY_ASSIGN(mail.from_home, select.column_text(2));
    mail.reason = select.column_text_lossy(3);
    mails.push_back(std::move(mail));
  }
}

// Deletes by the full key, since one message may have been refused for several perches. A refusal
// no longer in the table is passed over without error.
Result<void> Outbox::refusals_told(std::span<const RefusedMail> told) {
  if (told.empty()) return {};
  return in_transaction(db_, [&]() -> Result<void> {
    TRY_ASSIGN(auto remove, db_.prepare("DELETE FROM refused WHERE message_id = ?1 AND perch = ?2 AND from_home = ?3"));
    for (const RefusedMail& mail : told) {
      TRY(remove.reset());
      TRY(remove.bind_text_kept(1, mail.message_id));
      TRY(remove.bind_text_kept(2, mail.perch));
      TRY(remove.bind_text_kept(3, mail.from_home));
      TRY(remove.step());
    }
    return {};
  });
}

Result<std::vector<std::string>> Outbox::watched_perches() {
  // One step of the index per perch, not one per watched message: a perch
  // whose agent is away may hold thousands.
  TRY_ASSIGN(auto next, db_.prepare("SELECT perch FROM watched WHERE perch > ?1 ORDER BY perch LIMIT 1"));
  std::vector<std::string> perches;
  std::string after;
  for (;;) {
    TRY(next.reset());
    TRY(next.bind_text(1, after));
    TRY_ASSIGN(const bool row, next.step());
    if (!row) return perches;
    TRY_ASSIGN(after, next.column_text(0));
    perches.push_back(after);
  }
}

// All of one perch's watched mail, oldest first and without a limit, including mail whose sender
// has not yet heard Stored.
Result<std::vector<WatchedMail>> Outbox::watched(std::string_view perch) {
  TRY_ASSIGN(auto select, db_.prepare("SELECT message_id, perch, from_home, told, since_ms FROM watched"
                                      " WHERE perch = ?1 ORDER BY since_ms"));
  TRY(select.bind_text(1, perch));
  std::vector<WatchedMail> mails;
  for (;;) {
    TRY_ASSIGN(const bool row, select.step());
    if (!row) return mails;
    WatchedMail mail;
    TRY_ASSIGN(mail.message_id, select.column_text(0));
    TRY_ASSIGN(mail.perch, select.column_text(1));
    TRY_ASSIGN(mail.from_home, select.column_text(2));
    TRY_ASSIGN(const std::int64_t told, select.column_int64(3));
    // A state this program does not know is told again from the start.
    mail.told = told == static_cast<std::int64_t>(RemoteState::Delivered)   ? RemoteState::Delivered
                : told == static_cast<std::int64_t>(RemoteState::Published) ? RemoteState::Published
                                                                            : RemoteState::Stored;
    TRY_ASSIGN(mail.since_ms, select.column_int64(4));
    mails.push_back(std::move(mail));
  }
}

// Brings the list up to date after senders have been told; until then a mail keeps its old state
// and can be told again. Only existing rows are touched: an update for a mail no longer watched
// changes nothing and does not put it back.
Result<void> Outbox::told(std::span<const WatchedMail> told, std::span<const WatchedMail> forget) {
  if (told.empty() && forget.empty()) return {};
  return in_quick_transaction(db_, [&]() -> Result<void> {
    TRY_ASSIGN(auto update, db_.prepare("UPDATE watched SET told = ?4"
                                        " WHERE message_id = ?1 AND perch = ?2 AND from_home = ?3"));
    TRY_ASSIGN(auto remove, db_.prepare("DELETE FROM watched WHERE message_id = ?1 AND perch = ?2 AND from_home = ?3"));
    // Serves both statements because they number the key's three parts alike. The reset has to
    // come first, as SQLite refuses new values for a statement that has been stepped and not
    // reset.
    const auto key = [](sqlite::Statement& statement, const WatchedMail& mail) -> Result<void> {
      TRY(statement.reset());
      TRY(statement.bind_text(1, mail.message_id));
      TRY(statement.bind_text(2, mail.perch));
      TRY(statement.bind_text(3, mail.from_home));
      return {};
    };
    for (const WatchedMail& mail : told) {
      // Nothing follows these two states, so the row is deleted; any other state is kept as the
      // point from which the next news is judged.
      if (mail.told == RemoteState::Acknowledged || mail.told == RemoteState::Expired) {
        TRY(key(remove, mail));
        TRY(remove.step());
      } else {
        TRY(key(update, mail));
        TRY(update.bind_int64(4, static_cast<std::int64_t>(mail.told)));
        TRY(update.step());
      }
    }
    // Runs after the loop above, so a mail in both lists ends up deleted.
    for (const WatchedMail& mail : forget) {
      TRY(key(remove, mail));
      TRY(remove.step());
    }
    return {};
  });
}

}  // namespace lumo
