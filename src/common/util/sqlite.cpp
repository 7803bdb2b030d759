#include "common/util/sqlite.hpp"

#include <sqlite3.h>

#include <climits>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "common/platform/files.hpp"
#include "common/text/utf8.hpp"
#include "common/util/digest.hpp"

namespace lumo::sqlite {
namespace {

// The message belongs to the connection and the next SQLite call on it may replace it, so take the
// error right after the failing call. The code only serves when there is no connection to ask.
Error error_of(sqlite3* db, int code) {
  return Error{db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code)};
}

Result<std::string> utf8_path(const fs::Path& path) {
  try {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
  } catch (...) {
    return fail("cannot express " + fs::path_text(path) + " as UTF-8");
  }
}

// A log as this layer hands it to SQLite: the system layer's own file
// (placed right after this head, in the room the layer asks for), and what
// the log was when this handle last made it durable.
//
// SQLite syncs a log before it copies the log's frames into the database
// (a checkpoint), so that a crash while it copies can be undone from the
// log. When the checkpoint follows this handle's own commit (a send closes
// the spool right after committing), that sync finds nothing new: the
// commit's sync made every byte of the log durable. Such a sync is skipped,
// and only when provably redundant: this handle's last act on the log was
// a successful sync; what it had written last was a whole committed frame
// (or the log's new header alone) ending where the file ended, so the log
// held no older tail that another writer could fill in place; and the
// file's size and header are still what they were just before that sync.
// Every commit of any writer since either grows the file (frames follow the
// last committed one, which ended the file) or restarts the log (a new
// header, whose salts differ); anything else is synced as SQLite asks.
constexpr int kLogHeadBytes = 32;
constexpr int kFrameHeadBytes = 24;

struct LogFile {
  sqlite3_file head;  // pMethods: kLogMethods
  sqlite3_file* real;
  sqlite3_int64 written_end = -1;  // the end of this handle's last write; -1: none yet
  bool commit_pending = false;     // the last write was the head of a committing frame
  bool whole = false;              // the last write ended a committed frame, or was the log's header
  bool synced = false;
  sqlite3_int64 synced_size = 0;
  unsigned char synced_head[kLogHeadBytes] = {};
};

constexpr std::size_t kLogFileRoom = (sizeof(LogFile) + 15) / 16 * 16;

LogFile* log_of(sqlite3_file* file) { return reinterpret_cast<LogFile*>(file); }
sqlite3_file* real_of(sqlite3_file* file) { return log_of(file)->real; }

// The log's size and header now; false when they cannot be read whole.
bool log_state(sqlite3_file* real, sqlite3_int64& size, unsigned char (&head)[kLogHeadBytes]) {
  if (real->pMethods->xFileSize(real, &size) != SQLITE_OK || size < kLogHeadBytes) return false;
  return real->pMethods->xRead(real, head, kLogHeadBytes, 0) == SQLITE_OK;
}

int log_sync(sqlite3_file* file, int flags) {
  LogFile* log = log_of(file);
  sqlite3_int64 size = 0;
  unsigned char head[kLogHeadBytes];
  const bool known = log_state(log->real, size, head);
  if (log->synced && known && size == log->synced_size && std::memcmp(head, log->synced_head, sizeof head) == 0) {
    return SQLITE_OK;
  }
  const int rc = log->real->pMethods->xSync(log->real, flags);
  log->synced = rc == SQLITE_OK && known && log->whole && size == log->written_end;
  if (log->synced) {
    log->synced_size = size;
    std::memcpy(log->synced_head, head, sizeof head);
  }
  return rc;
}

int log_close(sqlite3_file* file) {
  sqlite3_file* real = real_of(file);
  const int rc = real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
  file->pMethods = nullptr;
  return rc;
}

// A frame is written as its head, then its page; a committing frame's head
// names the database's size after the commit (bytes 4 to 7), others zero.
int log_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  LogFile* log = log_of(file);
  log->synced = false;
  const int rc = log->real->pMethods->xWrite(log->real, data, amount, offset);
  if (rc != SQLITE_OK) {
    log->written_end = -1;
    log->whole = log->commit_pending = false;
    return rc;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (offset == 0 && amount == kLogHeadBytes) {
    log->whole = true;
    log->commit_pending = false;
  } else if (amount == kFrameHeadBytes) {
    log->whole = false;
    log->commit_pending = (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
  } else {
    log->whole = log->commit_pending;
    log->commit_pending = false;
  }
  log->written_end = offset + amount;
  return rc;
}

int log_truncate(sqlite3_file* file, sqlite3_int64 size) {
  LogFile* log = log_of(file);
  log->synced = false;
  log->whole = log->commit_pending = false;
  log->written_end = -1;
  return log->real->pMethods->xTruncate(log->real, size);
}

const sqlite3_io_methods kLogMethods = {
    3,
    log_close,
    [](sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
      return real_of(f)->pMethods->xRead(real_of(f), data, amount, offset);
    },
    log_write,
    log_truncate,
    log_sync,
    [](sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); },
    [](sqlite3_file* f, int lock) { return real_of(f)->pMethods->xLock(real_of(f), lock); },
    [](sqlite3_file* f, int lock) { return real_of(f)->pMethods->xUnlock(real_of(f), lock); },
    [](sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); },
    [](sqlite3_file* f, int op, void* arg) { return real_of(f)->pMethods->xFileControl(real_of(f), op, arg); },
    [](sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); },
    [](sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); },
    [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
      const auto* m = real_of(f)->pMethods;
      return m->iVersion >= 2 && m->xShmMap ? m->xShmMap(real_of(f), region, size, extend, out) : SQLITE_IOERR;
    },
    [](sqlite3_file* f, int offset, int n, int flags) {
      const auto* m = real_of(f)->pMethods;
      return m->iVersion >= 2 && m->xShmLock ? m->xShmLock(real_of(f), offset, n, flags) : SQLITE_IOERR;
    },
    [](sqlite3_file* f) {
      const auto* m = real_of(f)->pMethods;
      if (m->iVersion >= 2 && m->xShmBarrier) m->xShmBarrier(real_of(f));
    },
    [](sqlite3_file* f, int remove) {
      const auto* m = real_of(f)->pMethods;
      return m->iVersion >= 2 && m->xShmUnmap ? m->xShmUnmap(real_of(f), remove) : SQLITE_OK;
    },
    [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
      const auto* m = real_of(f)->pMethods;
      if (m->iVersion >= 3 && m->xFetch) return m->xFetch(real_of(f), offset, amount, out);
      *out = nullptr;
      return SQLITE_OK;
    },
    [](sqlite3_file* f, sqlite3_int64 offset, void* at) {
      const auto* m = real_of(f)->pMethods;
      return m->iVersion >= 3 && m->xUnfetch ? m->xUnfetch(real_of(f), offset, at) : SQLITE_OK;
    },
};

int open_log_file(sqlite3_vfs* base, const char* name, sqlite3_file* file, int flags, int* out);

// Opens a log (see open_log_file) inside a LogFile.
int open_log(sqlite3_vfs* base, const char* name, sqlite3_file* file, int flags, int* out) {
  LogFile* log = new (file) LogFile{};
  log->head.pMethods = nullptr;
  log->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kLogFileRoom);
  log->real->pMethods = nullptr;
  const int rc = open_log_file(base, name, log->real, flags, out);
  if (rc != SQLITE_OK || log->real->pMethods == nullptr) {
    if (log->real->pMethods != nullptr) log->real->pMethods->xClose(log->real);
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  log->head.pMethods = &kLogMethods;
  return SQLITE_OK;
}

// SQLite opens a database's log with leave to create it, and a log opened
// so then has its directory synced to the disk at its first sync, once per
// connection: one more fdatasync for every commit of every process, even
// where the log file has been there all along (the log is kept, see
// Database::keep_log_files). This layer over the system's files opens an
// existing log without that leave, so the directory is synced only when the
// log is new, which is when its name must reach the disk.
int open_log_file(sqlite3_vfs* base, const char* name, sqlite3_file* file, int flags, int* out) {
  if ((flags & SQLITE_OPEN_CREATE) != 0) {
    int opened = 0;
    if (base->xOpen(base, name, file, flags & ~SQLITE_OPEN_CREATE, &opened) == SQLITE_OK) {
      // The system's layer falls back to reading only when it cannot open
      // for writing; a log another process made between its two attempts
      // would then be held read-only and every commit refused. Only a log
      // opened for writing is kept; anything else is opened again below,
      // exactly as SQLite asked.
      if ((opened & SQLITE_OPEN_READONLY) == 0) {
        if (out != nullptr) *out = opened;
        return SQLITE_OK;
      }
      if (file->pMethods != nullptr) file->pMethods->xClose(file);
      file->pMethods = nullptr;
    }
    // Not there (or not openable so): opened as SQLite asked, which creates it.
  }
  return base->xOpen(base, name, file, flags, out);
}

// The layer's opening: a log as a LogFile, everything else as the system's
// layer opens it.
int open_file(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out) {
  auto* base = static_cast<sqlite3_vfs*>(vfs->pAppData);
  if ((flags & SQLITE_OPEN_WAL) != 0) return open_log(base, name, file, flags, out);
  return base->xOpen(base, name, file, flags, out);
}

constexpr const char* kFilesLayer = "lumo-files";

sqlite3_vfs* base_of(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// Registers the layer once, over the default one; null when there is none.
// Everything but opening and naming goes to the default one unchanged. The
// default one's calls by path are made to act relative to the directory a
// listing holds open for the perch (platform::SameDirectories): a spool is
// then opened, with its log and index, from the perch's directory, which
// was walked to once without following a link, not from the root again for
// every file; elsewhere they act by path as before.
const char* files_layer() {
  static const char* const name = []() -> const char* {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr || base->iVersion < 2) return nullptr;
    if (base->iVersion >= 3 && base->xSetSystemCall != nullptr) {
      for (const platform::PathCall& call : platform::calls_relative_to_kept_directories()) {
        (void)base->xSetSystemCall(base, call.name, reinterpret_cast<sqlite3_syscall_ptr>(call.function));
      }
    }
    static sqlite3_vfs layer{};
    layer.iVersion = 2;
    layer.szOsFile = base->szOsFile + static_cast<int>(kLogFileRoom);
    layer.mxPathname = base->mxPathname;
    layer.zName = kFilesLayer;
    layer.pAppData = base;
    layer.xOpen = open_file;
    layer.xDelete = [](sqlite3_vfs* v, const char* n, int d) { return base_of(v)->xDelete(base_of(v), n, d); };
    layer.xAccess = [](sqlite3_vfs* v, const char* n, int f, int* o) {
      return base_of(v)->xAccess(base_of(v), n, f, o);
    };
    layer.xFullPathname = [](sqlite3_vfs* v, const char* n, int size, char* o) {
      // A file directly in a directory this thread holds, reached without
      // a link: its name is whole already, and no link is in it to resolve.
      const std::size_t length = n != nullptr ? std::strlen(n) : 0;
      if (length > 0 && length < static_cast<std::size_t>(size) && platform::in_kept_directory(n)) {
        std::memcpy(o, n, length + 1);
        return SQLITE_OK;
      }
      return base_of(v)->xFullPathname(base_of(v), n, size, o);
    };
    layer.xDlOpen = [](sqlite3_vfs* v, const char* n) { return base_of(v)->xDlOpen(base_of(v), n); };
    layer.xDlError = [](sqlite3_vfs* v, int size, char* o) { base_of(v)->xDlError(base_of(v), size, o); };
    layer.xDlSym = [](sqlite3_vfs* v, void* h, const char* n) { return base_of(v)->xDlSym(base_of(v), h, n); };
    layer.xDlClose = [](sqlite3_vfs* v, void* h) { base_of(v)->xDlClose(base_of(v), h); };
    layer.xRandomness = [](sqlite3_vfs* v, int size, char* o) { return base_of(v)->xRandomness(base_of(v), size, o); };
    layer.xSleep = [](sqlite3_vfs* v, int us) { return base_of(v)->xSleep(base_of(v), us); };
    layer.xCurrentTime = [](sqlite3_vfs* v, double* o) { return base_of(v)->xCurrentTime(base_of(v), o); };
    layer.xGetLastError = [](sqlite3_vfs* v, int size, char* o) {
      return base_of(v)->xGetLastError(base_of(v), size, o);
    };
    layer.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* o) {
      return base_of(v)->xCurrentTimeInt64(base_of(v), o);
    };
    return sqlite3_vfs_register(&layer, 0) == SQLITE_OK ? kFilesLayer : nullptr;
  }();
  return name;
}

}  // namespace

// ---- Statement --------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Error Statement::last_error() const { return error_of(db_, SQLITE_ERROR); }

Result<void> Statement::bind_text(int index, std::string_view value) {
  if (value.size() > static_cast<std::size_t>(INT_MAX)) return fail("string or blob too big");
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call; the caller's view may be gone by
  // the time the statement is stepped.
  const int rc =
      sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

Result<void> Statement::bind_text_kept(int index, std::string_view value) {
  if (value.size() > static_cast<std::size_t>(INT_MAX)) return fail("string or blob too big");
  const int rc = sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  if (rc != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error());
}

// sqlite3_reset reports the error of the last step again when that step failed, so an error here
// does not mean the reset itself went wrong.
Result<void> Statement::reset() {
  sqlite3_clear_bindings(stmt_);
  if (sqlite3_reset(stmt_) != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Float;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

Result<std::int64_t> Statement::column_int64(int index) const {
  if (column_type(index) != ColumnType::Integer) {
    return fail("column " + std::to_string(index) + " does not hold an integer");
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::string> Statement::column_text(int index) const {
  if (column_type(index) != ColumnType::Text) {
    return fail("column " + std::to_string(index) + " does not hold text");
  }
  // The type was checked first because SQLite leaves the type undefined once a column has been
  // converted. The length is asked after the pointer so that it counts the UTF-8 bytes just
  // produced, embedded NULs included.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  std::string text = bytes != nullptr ? std::string(bytes, static_cast<std::size_t>(size)) : std::string();
  if (!utf8::is_valid(text)) return fail("column " + std::to_string(index) + " is not valid UTF-8");
  return text;
}

// There is no type check, so SQLite converts: the integer 42 reads as "42". Call column_type
// before this if the stored type matters, since the conversion makes its answer undefined.
std::string Statement::column_text_lossy(int index) const {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  if (bytes == nullptr) return {};
  return utf8::decode_lossy(std::string_view(bytes, static_cast<std::size_t>(size)));
}

// ---- Database ---------------------------------------------------------------

Result<Database> Database::open(const fs::Path& path, Missing missing) {
  auto name = utf8_path(path);
  if (!name) return std::unexpected(name.error());
  const fs::Kind kind = fs::kind(path);
  if (kind == fs::Kind::Absent && missing == Missing::Fail) return fail(*name + " does not exist");
  return open_checked(*name, kind, missing);
}

Result<std::optional<Database>> Database::open_existing(const fs::Path& path) {
  auto name = utf8_path(path);
  if (!name) return std::unexpected(name.error());
  const fs::Kind kind = fs::kind(path);
  if (kind == fs::Kind::Absent) return std::optional<Database>();
  // Missing::Fail leaves out the create flag, so a file that vanishes after the kind check gives
  // an error and not a new empty database.
  auto db = open_checked(*name, kind, Missing::Fail);
  TRY(db);
  return std::optional<Database>(std::move(*db));
}

// Opens the file `name` that fs::kind found to be `kind`.
Result<Database> Database::open_checked(const std::string& name, fs::Kind kind, Missing missing) {
  if (kind != fs::Kind::Absent && kind != fs::Kind::File) return fail(name + " is not a regular file");
  // SQLite counts every allocation it makes under one lock of the process
  // unless told not to before its first use; nothing here reads the counts.
  static const bool uncounted = [] { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }();
  (void)uncounted;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW;
  if (missing == Missing::Create) flags |= SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, files_layer());
  if (rc != SQLITE_OK) {
    Error error = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  return Database(db);
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() { sqlite3_close_v2(db_); }

Error Database::last_error() const { return error_of(db_, SQLITE_ERROR); }

Result<void> Database::exec(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  Error error{message != nullptr ? message : sqlite3_errstr(rc)};
  sqlite3_free(message);
  return std::unexpected(std::move(error));
}

void Database::wait_within(const Deadline& deadline) {
  const auto allowed = std::chrono::ceil<std::chrono::milliseconds>(deadline.within(kBusyTimeout));
  ::sqlite3_busy_timeout(db_, static_cast<int>(allowed.count()));
}

bool Database::in_transaction() const { return ::sqlite3_get_autocommit(db_) == 0; }

Result<void> Database::use_wal(const Deadline& deadline) {
  wait_within(deadline);
  const Deadline switching = deadline.capped(kBusyTimeout);
  for (;;) {
    const int rc = sqlite3_exec(db_, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return {};
    if ((rc & 0xff) != SQLITE_BUSY || switching.expired()) return std::unexpected(last_error());
    std::this_thread::sleep_for(std::min<Deadline::Clock::duration>(std::chrono::milliseconds(5), switching.remaining()));
  }
}

std::int64_t Database::changes() const { return ::sqlite3_changes(db_); }

bool Database::file_has_moved() const {
  int moved = 0;
  const int rc = ::sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved);
  return rc == SQLITE_OK && moved != 0;
}

Result<void> Database::defer_log_sync() { return exec("PRAGMA synchronous = NORMAL"); }

Result<void> Database::sync_log() {
  sqlite3_file* log = nullptr;
  if (::sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK) {
    return fail("the log cannot be reached");
  }
  if (log == nullptr || log->pMethods == nullptr) return {};  // no log open: nothing was written to one
  const int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
  if (rc != SQLITE_OK) return fail(std::string("the log could not be written to the disk: ") + sqlite3_errstr(rc));
  return {};
}

Result<void> Database::keep_log_files() {
  int keep = 1;
  if (::sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &keep) != SQLITE_OK) {
    return fail("the log files cannot be kept");
  }
  // Not negative: at the last close the kept log is truncated to nothing,
  // and while the database is in use a restarted log shrinks back to this.
  return exec("PRAGMA journal_size_limit = 1048576");
}

Result<Statement> Database::prepare(std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return fail("statement too long");
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error());
  }
  // Empty text or a lone comment compiles without error to no statement; failing here means a
  // Statement fresh from prepare holds a real one.
  if (stmt == nullptr) return fail("no statement in the SQL text");
  return Statement(db_, stmt);
}

// ---- Opening a store ------------------------------------------------------------

namespace {

// Whether `table` has the column `name` (PRAGMA table_info reads the schema
// only; the names are this program's constants).
Result<bool> has_column(Database& db, std::string_view table, std::string_view name) {
  TRY_ASSIGN(auto stmt, db.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2"));
  TRY(stmt.bind_text(1, table));
  TRY(stmt.bind_text(2, name));
  return stmt.step();
}

Result<void> bring_up_to_date(Database& db, const Schema& schema) {
  TRY(db.exec("BEGIN IMMEDIATE"));
  auto done = [&]() -> Result<void> {
    for (const std::string_view create : schema.tables) TRY(db.exec(create));
    for (const AddedColumn& column : schema.added) {
      TRY_ASSIGN(const bool there, has_column(db, column.table, column.name));
      if (there) continue;
      TRY(db.exec("ALTER TABLE " + std::string(column.table) + " ADD COLUMN " + std::string(column.name) + " " +
                  std::string(column.definition)));
    }
    for (const std::string_view create : schema.indexes) TRY(db.exec(create));
    return db.exec("COMMIT");
  }();
  if (!done && db.in_transaction()) (void)db.exec("ROLLBACK");
  return done;
}

Result<Database> configured(Database db, const Schema& schema, const Deadline& deadline,
                            const StoreOptions& options) {
  if (options.keep_log_files) (void)db.keep_log_files();
  TRY(db.use_wal(deadline));
  if (schema.whole.empty()) {
    for (const std::string_view create : schema.tables) TRY(db.exec(create));
    for (const std::string_view create : schema.indexes) TRY(db.exec(create));
  } else if (!db.prepare(schema.whole)) {
    TRY(bring_up_to_date(db, schema));
  }
  return db;
}

}  // namespace

Result<Database> open_store(const fs::Path& path, const Schema& schema, const Deadline& deadline,
                            const StoreOptions& options) {
  TRY_ASSIGN(Database db, Database::open(path, options.missing));
  return configured(std::move(db), schema, deadline, options);
}

Result<std::optional<Database>> open_existing_store(const fs::Path& path, const Schema& schema,
                                                    const Deadline& deadline, const StoreOptions& options) {
  TRY_ASSIGN(std::optional<Database> db, Database::open_existing(path));
  if (!db) return std::optional<Database>();
  TRY_ASSIGN(Database ready, configured(std::move(*db), schema, deadline, options));
  return std::optional<Database>(std::move(ready));
}

// ---- Proof that a database is unchanged -------------------------------------------

namespace {

// Sizes and byte offsets in SQLite's file formats. The salts fill bytes 32 to 39 of an index
// header copy and bytes 16 to 23 of the log header.
constexpr std::size_t kDatabaseHeader = 100;
constexpr std::size_t kIndexHeader = 48;  // one copy; the index begins with two
constexpr std::size_t kIndexInitialised = 12;
constexpr std::size_t kIndexLastFrame = 16;
constexpr std::size_t kIndexSalts = 32;
constexpr std::size_t kLogHeader = 32;
constexpr std::size_t kLogSalts = 16;
constexpr std::size_t kSaltsSize = 8;

fs::Path beside(const fs::Path& path, std::string_view suffix) {
  fs::Path other = path;
  other += fs::to_path(suffix);
  return other;
}

}  // namespace

// Both copies come back as they were read, 96 bytes, neither compared with each other nor checked
// for the initialised mark. A failed read, a missing file and a short one all give nothing.
std::optional<std::string> read_log_index_header(const fs::Path& path, platform::KeptOpen* kept) {
  const auto index = fs::read_head(beside(path, "-shm"), 2 * kIndexHeader, kept);
  if (!index || !*index || (*index)->bytes.size() != 2 * kIndexHeader) return std::nullopt;
  return std::move((*index)->bytes);
}

UnchangedProof read_unchanged_proof(const fs::Path& path, std::size_t content_cap, platform::KeptOpen* kept,
                                    std::optional<std::chrono::system_clock::time_point> as_of) {
  const UnchangedProof none{ProofKind::None, {}};
  // Taken before any file is read: a write after the reads is stamped no
  // earlier than this (less the file system's coarseness).
  const std::int64_t look_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(as_of.value_or(std::chrono::system_clock::now())
                                                               .time_since_epoch())
          .count();
  // The index, then the log, then the database: a commit between the reads
  // gives a digest that matches nothing, never an old digest for new content.
  const auto index = fs::read_head(beside(path, "-shm"), 2 * kIndexHeader, kept);
  if (!index) return none;
  bool index_valid = false;
  std::uint32_t last_frame = 0;
  if (*index && (*index)->bytes.size() == 2 * kIndexHeader) {
    const std::string& bytes = (*index)->bytes;
    index_valid = bytes.compare(0, kIndexHeader, bytes, kIndexHeader, kIndexHeader) == 0 &&
                  bytes[kIndexInitialised] == 1;
    std::memcpy(&last_frame, bytes.data() + kIndexLastFrame, sizeof last_frame);  // the writer's byte order
  }
  const auto log = fs::read_head(beside(path, "-wal"), kLogHeader, kept);
  if (!log) return none;
  // A log no longer than its header holds no frame: the database file alone
  // is the content, whatever the index says. The index may be stale: a
  // connection in exclusive locking mode keeps its index in its own memory
  // and leaves the file's as it found it.
  const bool log_has_frames = *log && (*log)->size > kLogHeader;
  const bool whole_file = !log_has_frames || (index_valid && last_frame == 0);
  auto database = fs::read_head(path, kDatabaseHeader, kept);
  if (!database) return none;
  if (!*database) return {ProofKind::Absent, {}};
  const auto settled_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kSettledFor).count();
  const bool settled = (*database)->changed_ns > 0 && (*database)->changed_ns <= look_ns - settled_ns;
  const bool rollback = (*database)->bytes.size() >= kDatabaseHeader && (*database)->bytes[18] == 1;
  if (whole_file && !settled && !rollback) {
    // Changed lately (or no change time is told): the content itself.
    database = fs::read_head(path, content_cap + 1, kept);
    if (!database) return none;
    if (!*database) return {ProofKind::Absent, {}};
  }
  const fs::Head& db = **database;
  if (db.bytes.size() < kDatabaseHeader) return none;
  Digest digest;
  digest.add(db.volume);
  digest.add(db.index);
  digest.add(std::string_view(db.bytes).substr(0, kDatabaseHeader));
  const char write_version = db.bytes[18], read_version = db.bytes[19];
  if (write_version == 1 && read_version == 1) {
    if (fs::kind(beside(path, "-journal")) != fs::Kind::Absent) return none;
    digest.add(std::string_view("rollback"));
    return {ProofKind::Proof, digest.hex()};
  }
  if (write_version != 2 || read_version != 2) return none;
  digest.add(std::string_view("wal"));
  digest.add(std::string_view(index_valid ? "index" : "no index"));
  if (index_valid) {
    digest.add((*index)->volume);
    digest.add((*index)->index);
    digest.add(std::string_view((*index)->bytes).substr(0, kIndexHeader));
  }
  digest.add(std::string_view(*log ? "log" : "no log"));
  if (*log) {
    digest.add((*log)->volume);
    digest.add((*log)->index);
    digest.add((*log)->size);
    digest.add((*log)->bytes);
  }
  if (whole_file && settled) {
    digest.add(std::string_view("settled"));
    digest.add(db.size);
    digest.add(static_cast<std::uint64_t>(db.changed_ns));
    return {ProofKind::Proof, digest.hex()};
  }
  if (whole_file) {
    if (!db.whole || db.bytes.size() > content_cap) return none;
    digest.add(db.bytes);
    return {ProofKind::Proof, digest.hex()};
  }
  // The log holds frames: the index header names the commit they end at,
  // when it is the index of this log. A writer that keeps its index in its
  // own memory leaves the file's index telling of an older log (other salts)
  // or of fewer frames than the log has grown by (the log's size).
  if (!index_valid || (*log)->bytes.size() < kLogHeader ||
      (*log)->bytes.compare(kLogSalts, kSaltsSize, (*index)->bytes, kIndexSalts, kSaltsSize) != 0) {
    return none;
  }
  return {ProofKind::Proof, digest.hex()};
}

}  // namespace lumo::sqlite
