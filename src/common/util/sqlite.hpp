#pragma once

// A thin owner of SQLite connections and statements. Nothing here throws:
// every failure comes back as an Error carrying SQLite's own message.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <span>

#include "common/deadline.hpp"
#include "common/error.hpp"
#include "common/util/fs.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace lumo::sqlite {

enum class ColumnType { Integer, Float, Text, Blob, Null };

// One prepared statement, finalised when the object goes away.
// Parameters and columns are numbered as SQLite numbers them: parameters
// from 1, columns from 0.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Result<void> bind_text(int index, std::string_view value);
  // The same without copying the text, for the many rows of one batch: the
  // bytes of `value` must stay where they are, unchanged, until the
  // statement is reset (or destroyed) after its last step with them.
  Result<void> bind_text_kept(int index, std::string_view value);
  Result<void> bind_int64(int index, std::int64_t value);

  // Runs the statement to its next row: true when a row is ready, false when
  // the statement has finished.
  Result<bool> step();
  // Makes the statement ready to run again, its parameters unbound.
  Result<void> reset();

  // Columns of the current row. The readers fail when the stored value is not
  // of their type (no silent conversion); text must also be valid UTF-8.
  ColumnType column_type(int index) const;
  Result<std::int64_t> column_int64(int index) const;
  Result<std::string> column_text(int index) const;
  // Whatever the column holds, as text (NULL is empty), with ill-formed UTF-8
  // replaced by U+FFFD: for showing rows that other programs wrote.
  std::string column_text_lossy(int index) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error last_error() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// One connection, closed when the object goes away. Statements must not
// outlive the connection they were prepared on.
// How long a statement waits for another process's lock before it fails;
// every store of the home uses this one time.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

class Database {
 public:
  enum class Missing { Create, Fail };

  // Opens the regular file `path` for reading and writing, creating it when
  // missing unless told otherwise. A link, or anything but a regular file in
  // its place, is an error and is never opened.
  static Result<Database> open(const fs::Path& path, Missing missing = Missing::Create);

  // The same for a file that may be missing: then nothing, not an error.
  static Result<std::optional<Database>> open_existing(const fs::Path& path);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs one or more statements separated by semicolons; rows are discarded.
  Result<void> exec(std::string_view sql);

  // Makes the connection wait for locks held by other connections up to the
  // smaller of the busy time-out and the time `deadline` leaves, from now on
  // (until told again).
  void wait_within(const Deadline& deadline);

  // Makes the connection wait as wait_within does, then switches the database
  // to write-ahead logging. The switch is retried within the same time when
  // SQLite reports the database busy without waiting, which it does when
  // waiting could deadlock (several processes switching a brand-new file at
  // once).
  Result<void> use_wal(const Deadline& deadline);

  // Whether the connection is inside a transaction it began.
  bool in_transaction() const;

  // Compiles the first statement of `sql`.
  Result<Statement> prepare(std::string_view sql);

  // Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
  std::int64_t changes() const;

  // True when the file this connection opened has since been removed or
  // renamed away, so that what it writes would reach no one.
  bool file_has_moved() const;

  // For a writer that answers several commits after one wait for the disk:
  // from now on a commit is written to the write-ahead log without waiting
  // for the disk (checkpoints still wait as they do), and sync_log() waits
  // until every commit written so far is on the disk. Nothing committed may
  // be reported as stored before sync_log() returned.
  Result<void> defer_log_sync();
  Result<void> sync_log();

  // Leaves the write-ahead log and its shared-memory index in place when this
  // connection closes last, the log emptied (truncated to nothing) after the
  // closing checkpoint, so that the index keeps telling later readers what
  // the last commit was (see `read_unchanged_proof`). A connection that does
  // not ask for this still removes both files when it closes last.
  Result<void> keep_log_files();

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  static Result<Database> open_checked(const std::string& name, fs::Kind kind, Missing missing);
  Error last_error() const;

  sqlite3* db_ = nullptr;
};

// ---- Opening a store ------------------------------------------------------------

// A column added to a table after its first layout, with its definition
// (which must give a default, so that the rows already there keep one).
struct AddedColumn {
  std::string_view table;
  std::string_view name;
  std::string_view definition;  // e.g. "INTEGER NOT NULL DEFAULT 0"
};

// The layout a store's file must have.
struct Schema {
  // `CREATE ... IF NOT EXISTS` statements for the tables, in order.
  std::span<const std::string_view> tables;
  // The columns added since, each added where its table lacks it.
  std::span<const AddedColumn> added;
  // `CREATE INDEX IF NOT EXISTS` statements, run after the columns.
  std::span<const std::string_view> indexes;
  // A statement that compiles only when the whole layout is there (every
  // table, column and index): while it does, opening writes nothing. Empty:
  // the tables and indexes are made where missing at every open, each
  // statement on its own (one that finds its table there writes nothing),
  // for a layout that has gained no column.
  std::string_view whole;
};

struct StoreOptions {
  Database::Missing missing = Database::Missing::Create;
  // Whether the connection keeps the log files when it closes last (see
  // Database::keep_log_files); one that cannot still works.
  bool keep_log_files = false;
};

// The one way every store of the home is opened: the file (as Database::open),
// locks waited for within `deadline` (see Database::wait_within), write-ahead
// logging, and, only when `schema.whole` does not compile, the layout brought
// up to date in one IMMEDIATE transaction: the missing tables, columns and
// indexes, one commit. A store that cannot be brought up to date (another
// writer holds it past the time allowed) fails the open with the reason.
Result<Database> open_store(const fs::Path& path, const Schema& schema, const Deadline& deadline,
                            const StoreOptions& options = {});

// The same for a store that may be missing: then nothing, not an error, and
// nothing is created.
Result<std::optional<Database>> open_existing_store(const fs::Path& path, const Schema& schema,
                                                    const Deadline& deadline, const StoreOptions& options = {});

// ---- Proof that a database is unchanged, without opening it -------------------

// What the files of a database say about its content, read with bounded,
// non-blocking reads that follow no link. Two equal digests of one path mean
// the same content (to the odds of a 128-bit digest); any commit, checkpoint
// that restarts the log, removal of the shared-memory index or of the log,
// or replacement of a file gives another digest.
//
// In write-ahead mode, the database header does not change on commit. When
// the log (`-wal`) holds no frame (it is missing or no longer than its
// header, as after every last close) the database file is the whole
// content. The digest then covers the file's identity, size and status
// change time, which every write to it moves, when that time is at least
// kSettledFor before the look: a write after the look is then stamped
// later, however coarse the file system's clock (whole seconds, or two).
// A file changed more recently than that, or on a system that tells no
// such time, is covered whole instead, up to `content_cap` bytes (a larger
// one gives no proof). The same holds when the log's shared-memory
// index (`-shm`) says the log holds no frame. Otherwise the index header
// names the content: its two copies, equal and marked initialised, hold the
// commit counter, the last frame, the log's salts (new at every restart of
// the log) and the last frame's checksum, and they change with every
// commit. That index is believed only when its salts are those in the log's
// header: a connection in exclusive locking mode keeps its index in its own
// memory and leaves the file's telling of an older log. The digest also
// covers the database header, the log's header and size, the index header,
// and the three files' identities. In rollback mode the header's change
// counter changes with every commit: the digest is that header and the
// file's identity, and there is no proof while a journal is there.
enum class ProofKind {
  Absent,  // no database file
  None,    // nothing proves the content: it must be read
  Proof,   // `digest` names the content
};
struct UnchangedProof {
  ProofKind kind = ProofKind::None;
  std::string digest;
  bool operator==(const UnchangedProof&) const = default;
};
// While this process has a connection to the database open, pass `kept`
// (see platform::KeptOpen), declared before that connection. `as_of` is the
// moment of the look (now, unless told otherwise).
inline constexpr std::chrono::seconds kSettledFor{3};
UnchangedProof read_unchanged_proof(const fs::Path& path, std::size_t content_cap,
                                    platform::KeptOpen* kept = nullptr,
                                    std::optional<std::chrono::system_clock::time_point> as_of = std::nullopt);

// The header of the log index (`-shm`) of the database at `path` as it is
// now, when it is whole; nothing otherwise.
std::optional<std::string> read_log_index_header(const fs::Path& path, platform::KeptOpen* kept = nullptr);

}  // namespace lumo::sqlite
