#pragma once

// The perch record `info.json` that every agent writes about itself, and the
// liveness tests built on it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/util/fs.hpp"
#include "common/util/json.hpp"

namespace lumo {

enum class PerchState { Listener, Capsule, Live, Avel, Spine, Touch, Working };

// The written word ("listener", ...), which is also the shown name in lower case.
std::string_view perch_state_word(PerchState state);
std::optional<PerchState> parse_perch_state(std::string_view word);

// A process id as recorded: a number, or a text that is not interpreted.
using PidValue = std::variant<std::uint32_t, std::string>;

struct ProjectHistoryEntry {
  std::string name;
  std::string branch;
  std::string first_seen;
  std::string last_seen;
};

struct InfoJson {
  std::string lumo_id;
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  PerchState state = PerchState::Listener;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;
  std::vector<ProjectHistoryEntry> project_history;
};

// Strict reading of a whole record: unknown keys are ignored, a known key
// given twice, a missing required key or a value of the wrong type is an error.
Result<InfoJson> parse_info_json(std::string_view text);

// Reads `info.json` in `perch_dir` whole as UTF-8 text and parses it strictly.
Result<InfoJson> read_info_json(const fs::Path& perch_dir);

// Reads an element of `project_history`-style arrays with the reader of `object`.
Result<ProjectHistoryEntry> read_project_history_entry(const json::ObjectReader& reader);

// Lenient reading of the ids, for records that need not be valid: the top-level
// member as a non-negative whole number, reduced to its low 32 bits.
std::optional<std::uint32_t> read_pid(const fs::Path& perch_dir);
std::optional<std::uint32_t> read_parent_pid(const fs::Path& perch_dir);
std::optional<std::uint32_t> lenient_pid_member(std::string_view text, std::string_view key);

bool is_pid_alive(std::uint32_t pid);

// A perch is live when it has a ready file and a valid record whose pid is a
// live process, or is recorded as text.
bool perch_is_live(const fs::Path& perch_dir);
// `perch_is_live` of the flat perch directory of `id`.
Result<bool> perch_id_is_live(std::string_view id);

}  // namespace lumo
