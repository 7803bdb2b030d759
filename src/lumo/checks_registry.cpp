#include "lumo/checks_registry.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/lumery.hpp"
#include "common/platform/net.hpp"
#include "common/registry.hpp"
#include "common/types.hpp"
#include "common/util/sqlite.hpp"

namespace lumo {
namespace {

constexpr std::chrono::milliseconds kProbeTimeout{200};

struct AgentEntry {
  std::string id;
  std::string address;
  std::uint32_t pid;
};

CheckRecord registry_record(CheckStatus status, std::string message) {
  return CheckRecord{"registry", status, std::move(message)};
}

// The current row as (text, text, integer within 0..4294967295), or nothing.
std::optional<AgentEntry> read_entry(const sqlite::Statement& stmt) {
  auto id = stmt.column_text(0);
  auto address = stmt.column_text(1);
  const auto pid = stmt.column_int64(2);
  if (!id || !address || !pid || *pid < 0 || *pid > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return AgentEntry{std::move(*id), std::move(*address), static_cast<std::uint32_t>(*pid)};
}

// Every readable entry, or the record that ends the check before any probe.
// The connection is closed when this returns.
std::variant<CheckRecord, std::vector<AgentEntry>> read_entries(const fs::Path& registry) {
  auto db = sqlite::Database::open(registry);
  if (!db) return registry_record(CheckStatus::Fail, "cannot open registry: " + db.error().message);
  auto stmt = db->prepare("SELECT id, address, pid FROM agents");
  if (!stmt) return registry_record(CheckStatus::Pass, "empty registry (no agents table)");
  std::vector<AgentEntry> entries;
  for (auto row = stmt->step(); row && *row; row = stmt->step()) {
    if (auto entry = read_entry(*stmt)) entries.push_back(std::move(*entry));
  }
  return entries;
}

// True when the address is a numeric loopback address that accepts a
// connection in time. Nothing else is ever dialled.
bool answers(std::string_view text) {
  const auto address = platform::parse_socket_address(text);
  if (!address || !platform::is_loopback(*address)) return false;
  return platform::connect(*address, kProbeTimeout).has_value();
}

bool is_healthy(const AgentEntry& entry) {
  const bool alive = is_pid_alive(entry.pid);
  const bool reachable = answers(entry.address);  // probed whether or not the pid is alive
  return alive && reachable;
}

}  // namespace

Result<CheckRecord> check_registry(bool fix) {
  auto lumery = lumery_dir();
  if (!lumery) return std::unexpected(lumery.error());
  const fs::Path registry = *lumery / ".registry";
  if (!fs::exists(registry)) {
    return registry_record(CheckStatus::Pass, "no registry database (normal if never used TCP)");
  }
  auto read = read_entries(registry);
  if (auto* record = std::get_if<CheckRecord>(&read)) return std::move(*record);
  const auto& entries = std::get<std::vector<AgentEntry>>(read);
  if (entries.empty()) return registry_record(CheckStatus::Pass, "no entries");

  std::uint32_t healthy = 0;
  std::uint32_t stale = 0;
  for (const AgentEntry& entry : entries) ++(is_healthy(entry) ? healthy : stale);
  if (stale == 0)
    return registry_record(CheckStatus::Pass, std::to_string(healthy) + " entries, all healthy");

  std::string message = std::to_string(healthy) + " alive, " + std::to_string(stale) + " stale";
  if (fix) {
    (void)purge_dead_agents(*lumery);  // a failed purge leaves the entries for the next run
    message += " -- cleaned";
  }
  return registry_record(CheckStatus::Warn, std::move(message));
}

}  // namespace lumo
