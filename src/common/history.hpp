#pragma once

// An avel agent's history record, `agents/{name}/info.json` in the tracked
// directory: when and where it last started, and where it has worked.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/perch.hpp"

namespace lumo {

struct MachineHistoryEntry {
  std::string name;
  std::string first_seen;
  std::string last_seen;
};

struct TrackedAgentInfo {
  std::string agent_id;
  std::string last_started;
  std::string last_machine_name;
  std::optional<std::string> last_project_name;
  std::vector<MachineHistoryEntry> machine_history;
  std::vector<ProjectHistoryEntry> project_history;
};

// Strict reading: unknown keys are ignored; a known key given twice, a missing
// required key, or a value of the wrong type (null included where not allowed)
// makes the whole record invalid.
Result<TrackedAgentInfo> parse_tracked_agent_info(std::string_view text);

struct AgentSummary {
  std::string last_started;
  std::string last_machine;
  std::optional<std::string> last_project;

  bool operator==(const AgentSummary&) const = default;
};

// The agent's last start from its history record or, when that is missing or
// invalid, from the loosely read record of its flat perch (this machine's name
// standing in for the machine). None when neither gives anything.
std::optional<AgentSummary> tracked_agent_summary(const Home& home, std::string_view name);

}  // namespace lumo
