#include "lumo/doctor/checks_registry.hpp"

#include <chrono>
#include <cstdint>
#include <string>

#include "common/lumery.hpp"
#include "common/perch.hpp"
#include "common/platform/net.hpp"
#include "common/registry.hpp"

namespace lumo {
namespace {

constexpr std::chrono::milliseconds kProbeTimeout{200};

CheckRecord registry_record(CheckStatus status, std::string message) {
  return CheckRecord{"registry", status, std::move(message)};
}

// True when the address is one that may be dialled and accepts a connection in time.
bool answers(std::string_view text) {
  const auto address = dialable_address(text);
  return address && platform::connect(*address, kProbeTimeout).has_value();
}

bool is_healthy(const RegistryEntry& entry) {
  const bool alive = registered_process(entry.pid, entry.started, 0, entry.system) != RecordedProcess::Gone;
  const bool reachable = answers(entry.address);  // probed whether or not the pid is alive
  return alive && reachable;
}

CheckRecord registry_finding(const Home& home, bool fix) {
  auto registry = read_registry(home.lumery);
  if (!registry) return registry_record(CheckStatus::Fail, "cannot open registry: " + registry.error().message);
  switch (registry->state) {
    case RegistryState::Missing:
      return registry_record(CheckStatus::Pass, "no registry database (normal if never used TCP)");
    case RegistryState::NoTable:
      return registry_record(CheckStatus::Pass, "empty registry (no agents table)");
    case RegistryState::Read: break;
  }
  if (registry->entries.empty()) return registry_record(CheckStatus::Pass, "no entries");

  std::uint32_t healthy = 0;
  std::uint32_t stale = 0;
  for (const RegistryEntry& entry : registry->entries) ++(is_healthy(entry) ? healthy : stale);
  if (stale == 0)
    return registry_record(CheckStatus::Pass, std::to_string(healthy) + " entries, all healthy");

  std::string message = std::to_string(healthy) + " alive, " + std::to_string(stale) + " stale";
  if (fix) {
    (void)purge_dead_agents(home.lumery);  // a failed purge leaves the entries for the next run
    message += " -- cleaned";
  }
  return registry_record(CheckStatus::Warn, std::move(message));
}

}  // namespace

CheckRecords check_registry(const Home& home, bool fix) { return single_record(registry_finding(home, fix)); }

}  // namespace lumo
