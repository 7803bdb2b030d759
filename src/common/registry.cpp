#include "common/registry.hpp"

#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "common/lumery.hpp"
#include "common/recorded_process.hpp"
#include "common/platform/process.hpp"

namespace lumo {
namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS agents ("
    "id TEXT PRIMARY KEY, "
    "address TEXT NOT NULL, "
    "pid INTEGER NOT NULL, "
    "started TEXT NOT NULL)";
constexpr std::string_view kSelectAddress = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view kSelectPid = "SELECT pid FROM agents WHERE id = ?1";
// Columns added since the first layout. `started_ms`: the moment an entry
// was made to the millisecond (0: not told); `started` keeps whole seconds,
// too coarse to tell a process that took the pid a moment after the entry
// was made from the one that made it. `system`: the system whose lumo made
// the entry ("linux", "windows"; empty: not told, this system's): a home may
// be shared by two systems, and a pid means something only in the process
// table of the system that recorded it. `envelopes`: whether the listener
// reads a message's envelope line (1) or takes only the plain payload (0:
// an agent that keeps no message ids).
constexpr sqlite::AddedColumn kAddedColumns[] = {
    {"agents", "started_ms", "INTEGER NOT NULL DEFAULT 0"},
    {"agents", "system", "TEXT NOT NULL DEFAULT ''"},
    {"agents", "envelopes", "INTEGER NOT NULL DEFAULT 0"},
};
constexpr std::string_view kTables[] = {kCreateTable};
constexpr std::string_view kWholeLayout = "SELECT started_ms, system, envelopes FROM agents LIMIT 0";
constexpr sqlite::Schema kRegistrySchema{kTables, kAddedColumns, {}, kWholeLayout};
constexpr std::string_view kSelectAll = "SELECT id, pid, started, started_ms, system FROM agents";
constexpr std::string_view kSelectEntries = "SELECT id, address, pid, started, system FROM agents";
constexpr std::string_view kSelectOldEntries = "SELECT id, address, pid, started, '' FROM agents";
constexpr std::string_view kDelete = "DELETE FROM agents WHERE id = ?1";
constexpr std::string_view kSelectEntry =
    "SELECT address, pid, started, started_ms, system, envelopes FROM agents WHERE id = ?1";
constexpr std::string_view kUpsert =
    "INSERT OR REPLACE INTO agents (id, address, pid, started, started_ms, system, envelopes) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kDeleteOwn = "DELETE FROM agents WHERE id = ?1 AND address = ?2 AND pid = ?3";

// How long a statement waits for other processes' locks before failing.

std::optional<std::uint32_t> as_pid(const Result<std::int64_t>& value) {
  if (!value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// Runs a one-row lookup keyed by `id` and reads column 0 of the row with `read`.
template <class Read>
auto lookup_in(sqlite::Database& db, std::string_view sql, std::string_view id, Read&& read)
    -> decltype(read(std::declval<sqlite::Statement&>())) {
  auto stmt = db.prepare(sql);
  if (!stmt || !stmt->bind_text(1, id)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return read(*stmt);
}

template <class Read>
auto lookup(std::string_view sql, std::string_view id, const fs::Path& lumery, const Deadline& deadline,
            Read&& read) -> decltype(read(std::declval<sqlite::Statement&>())) {
  auto db = open_registry(lumery, deadline);
  if (!db) return std::nullopt;
  return lookup_in(*db, sql, id, std::forward<Read>(read));
}

std::optional<Registration> read_registration(std::string_view id, sqlite::Statement& stmt) {
  auto address = stmt.column_text(0);
  const auto pid = as_pid(stmt.column_int64(1));
  auto started = stmt.column_text(2);
  if (!address || !pid || !started) return std::nullopt;
  return Registration{std::string(id), std::move(*address), *pid, std::move(*started),
                      stmt.column_int64(3).value_or(0), stmt.column_text(4).value_or(""),
                      stmt.column_int64(5).value_or(0) == 1};
}

// The current row of kSelectEntries as an entry, when every column reads.
std::optional<RegistryEntry> read_entry(const sqlite::Statement& stmt) {
  auto id = stmt.column_text(0);
  auto address = stmt.column_text(1);
  const auto pid = as_pid(stmt.column_int64(2));
  if (!id || !address || !pid) return std::nullopt;
  return RegistryEntry{std::move(*id), std::move(*address), *pid, stmt.column_text(3).value_or(""),
                       stmt.column_text(4).value_or("")};
}

Result<void> delete_entry(sqlite::Database& db, std::string_view id) {
  auto stmt = db.prepare(kDelete);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_text(1, id); !bound) return bound;
  if (auto stepped = stmt->step(); !stepped) return std::unexpected(stepped.error());
  return {};
}

// Identifiers of the entries whose process is gone (by the rule of
// registered_process), in the order the query returns them.
Result<std::vector<std::string>> dead_entries(sqlite::Database& db) {
  auto stmt = db.prepare(kSelectAll);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::string> dead;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return dead;
    auto id = stmt->column_text(0);
    const auto pid = as_pid(stmt->column_int64(1));
    const auto started = stmt->column_text(2);
    const auto started_ms = stmt->column_int64(3);
    const auto system = stmt->column_text(4);
    if (id && pid &&
        registered_process(*pid, started.value_or(""), started_ms.value_or(0), system.value_or("")) ==
            RecordedProcess::Gone) {
      dead.push_back(std::move(*id));
    }
  }
}

}  // namespace

Result<sqlite::Database> open_registry(const fs::Path& lumery, const Deadline& deadline) {
  return sqlite::open_store(lumery / kRegistryName, kRegistrySchema, deadline);
}

Result<RegistryContents> read_registry(const fs::Path& lumery) {
  const fs::Path path = lumery / kRegistryName;
  if (!fs::exists(path)) return RegistryContents{RegistryState::Missing, {}};
  auto db = sqlite::Database::open(path);
  TRY(db);
  // Inspection changes nothing: a registry made before entries named their
  // system is read without that column.
  auto stmt = db->prepare(kSelectEntries);
  if (!stmt) stmt = db->prepare(kSelectOldEntries);
  if (!stmt) return RegistryContents{RegistryState::NoTable, {}};
  RegistryContents contents{RegistryState::Read, {}};
  for (auto row = stmt->step(); row && *row; row = stmt->step()) {
    if (auto entry = read_entry(*stmt)) contents.entries.push_back(std::move(*entry));
  }
  return contents;
}

std::optional<platform::SocketAddress> dialable_address(std::string_view address_text) {
  const auto address = platform::parse_socket_address(address_text);
  if (!address || !platform::is_loopback(*address)) return std::nullopt;
  return address;
}

std::optional<std::string> registered_address(std::string_view id, const fs::Path& lumery) {
  return lookup(kSelectAddress, id, lumery, Deadline::none(), [](sqlite::Statement& stmt) -> std::optional<std::string> {
    auto text = stmt.column_text(0);
    if (!text) return std::nullopt;
    return std::move(*text);
  });
}

std::optional<std::uint32_t> registered_pid(std::string_view id, const fs::Path& lumery) {
  return lookup(kSelectPid, id, lumery, Deadline::none(), [](sqlite::Statement& stmt) { return as_pid(stmt.column_int64(0)); });
}

Result<void> unregister(std::string_view id, const fs::Path& lumery) {
  auto db = open_registry(lumery);
  if (!db) return std::unexpected(db.error());
  return delete_entry(*db, id);
}

std::optional<Registration> registered_entry(std::string_view id, const fs::Path& lumery,
                                            const Deadline& deadline) {
  return lookup(kSelectEntry, id, lumery, deadline,
                [&](sqlite::Statement& stmt) { return read_registration(id, stmt); });
}

std::optional<Registration> registered_entry(sqlite::Database& registry, std::string_view id) {
  return lookup_in(registry, kSelectEntry, id, [&](sqlite::Statement& stmt) { return read_registration(id, stmt); });
}

Result<void> register_agent(const Registration& entry, const fs::Path& lumery) {
  auto db = open_registry(lumery);
  if (!db) return std::unexpected(db.error());
  auto stmt = db->prepare(kUpsert);
  if (!stmt) return std::unexpected(stmt.error());
  for (auto bound : {stmt->bind_text(1, entry.id), stmt->bind_text(2, entry.address),
                     stmt->bind_int64(3, entry.pid), stmt->bind_text(4, entry.started),
                     stmt->bind_int64(5, entry.started_ms), stmt->bind_text(6, entry.system),
                     stmt->bind_int64(7, entry.reads_envelopes ? 1 : 0)}) {
    if (!bound) return bound;
  }
  if (auto stepped = stmt->step(); !stepped) return std::unexpected(stepped.error());
  return {};
}

Result<bool> unregister_own(const Registration& entry, const fs::Path& lumery, const Deadline& deadline) {
  auto db = open_registry(lumery, deadline);
  if (!db) return std::unexpected(db.error());
  return unregister_own(entry, *db);
}

Result<bool> unregister_own(const Registration& entry, sqlite::Database& registry) {
  sqlite::Database* db = &registry;
  auto stmt = db->prepare(kDeleteOwn);
  if (!stmt) return std::unexpected(stmt.error());
  for (auto bound : {stmt->bind_text(1, entry.id), stmt->bind_text(2, entry.address),
                     stmt->bind_int64(3, entry.pid)}) {
    if (!bound) return std::unexpected(bound.error());
  }
  if (auto stepped = stmt->step(); !stepped) return std::unexpected(stepped.error());
  return db->changes() > 0;
}

Result<void> purge_dead_agents(const fs::Path& lumery) {
  auto db = open_registry(lumery);
  if (!db) return std::unexpected(db.error());
  auto dead = dead_entries(*db);
  if (!dead) return std::unexpected(dead.error());
  for (const std::string& id : *dead) {
    if (auto removed = delete_entry(*db, id); !removed) return removed;
  }
  return {};
}

}  // namespace lumo
