#pragma once

// The agent registry: `.registry` in the lumery directory, where agents that
// accept direct delivery record the address they listen on and their pid.
// This library reads entries, removes those of dead agents, and registers the
// listeners that `lumo` itself runs while it waits for messages.
//
// Every operation takes the lumery directory, which it never creates, and
// opens and closes its own connection. The first lookup on a machine creates
// an empty registry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/platform/net.hpp"
#include "common/util/fs.hpp"
#include "common/util/sqlite.hpp"

namespace lumo {

// The registry's connection (made with its table when missing), its waits
// for locks within `deadline`.
Result<sqlite::Database> open_registry(const fs::Path& lumery, const Deadline& deadline = Deadline::none());

// The recorded address text, unchanged; absent when there is no entry or the
// registry cannot be read.
std::optional<std::string> registered_address(std::string_view id, const fs::Path& lumery);

// The recorded pid; absent as above, or when the stored value is not an
// integer within 0..4294967295.
std::optional<std::uint32_t> registered_pid(std::string_view id, const fs::Path& lumery);

// One readable entry: text id, text address, and a pid within 0..4294967295;
// `started` is empty when the row holds no text there.
struct RegistryEntry {
  std::string id;
  std::string address;
  std::uint32_t pid;
  std::string started;
  std::string system = {};  // who made the entry ("linux", "windows"); empty: not told
};

// What an inspection of the registry found. Missing: there is no `.registry`
// file. NoTable: the file holds no agents table. Read: `entries` holds every
// readable entry; rows of other types or with NULLs are left out, and a row
// that cannot be stepped over ends the reading.
enum class RegistryState { Missing, NoTable, Read };
struct RegistryContents {
  RegistryState state = RegistryState::Missing;
  std::vector<RegistryEntry> entries;
};

// Reads the registry as it is, for inspection: unlike the other operations it
// creates neither the file nor the table. Fails only when an existing file
// cannot be opened as a database.
Result<RegistryContents> read_registry(const fs::Path& lumery);

// The address to dial for a recorded address text: only a numeric loopback
// address ever is; anything else is none.
std::optional<platform::SocketAddress> dialable_address(std::string_view address_text);

// Removes the entry of `id`; removing an entry that is not there succeeds.
Result<void> unregister(std::string_view id, const fs::Path& lumery);

// One row: who listens where. `address` is a numeric loopback socket address
// and `started` UTC ISO-8601 text ("2025-01-31T09:00:00Z").
struct Registration {
  std::string id;
  std::string address;
  std::uint32_t pid = 0;
  std::string started;
  std::int64_t started_ms = 0;  // the same moment in milliseconds since the epoch; 0 when not told
  std::string system = {};      // the system whose lumo made the entry; empty when not told
  bool reads_envelopes = false; // the listener takes a message's envelope line (common/envelope.hpp)
};

// The whole entry of `id`; absent as for the lookups above.
std::optional<Registration> registered_entry(std::string_view id, const fs::Path& lumery,
                                            const Deadline& deadline = Deadline::none());

// The same through a registry connection kept open (see open_registry).
std::optional<Registration> registered_entry(sqlite::Database& registry, std::string_view id);

// Inserts the entry, replacing any entry of the same id.
Result<void> register_agent(const Registration& entry, const fs::Path& lumery);

// Removes the entry of `entry.id` only while it is still exactly `entry`
// (same address and pid), so that a listener never removes the entry another
// process has registered since. True when it removed it.
Result<bool> unregister_own(const Registration& entry, const fs::Path& lumery,
                           const Deadline& deadline = Deadline::none());
Result<bool> unregister_own(const Registration& entry, sqlite::Database& registry);

// Removes every entry whose pid is not a live process. All entries are tested
// before the first removal; the first removal that fails ends the purge.
// Entries whose pid cannot be read are left alone.
Result<void> purge_dead_agents(const fs::Path& lumery);

}  // namespace lumo
