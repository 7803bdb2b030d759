#include "common/types.hpp"

#include <array>
#include <utility>

#include "common/lumery.hpp"
#include "common/platform/process.hpp"

namespace lumo {
namespace {

using json::take;

constexpr std::array<std::pair<PerchState, std::string_view>, 7> kStateWords{{
    {PerchState::Listener, "listener"},
    {PerchState::Capsule, "capsule"},
    {PerchState::Live, "live"},
    {PerchState::Avel, "avel"},
    {PerchState::Spine, "spine"},
    {PerchState::Touch, "touch"},
    {PerchState::Working, "working"},
}};

constexpr std::string_view kPidValueError = "data did not match any variant of untagged enum PidValue";

Result<PidValue> read_pid_value(const json::ObjectReader& reader) {
  auto m = reader.member("pid");
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr) return fail("missing field `pid`");
  const json::Value& v = **m;
  if (v.is_string()) return PidValue(v.get<std::string>());
  if (const auto n = json::as_unsigned(v, UINT32_MAX)) return PidValue(static_cast<std::uint32_t>(*n));
  return fail(std::string(kPidValueError));
}

Result<PerchState> read_state(const json::ObjectReader& reader) {
  auto word = reader.required_string("state");
  if (!word) return std::unexpected(word.error());
  if (auto state = parse_perch_state(*word)) return *state;
  return fail("unknown variant `" + *word + "`");
}

std::optional<std::uint32_t> read_pid_member(const fs::Path& perch_dir, std::string_view key) {
  const auto text = fs::read_text(info_path(perch_dir));
  if (!text) return std::nullopt;
  return lenient_pid_member(*text, key);
}

}  // namespace

std::string_view perch_state_word(PerchState state) {
  for (const auto& [value, word] : kStateWords) {
    if (value == state) return word;
  }
  return "unknown";
}

std::optional<PerchState> parse_perch_state(std::string_view word) {
  for (const auto& [value, w] : kStateWords) {
    if (w == word) return value;
  }
  return std::nullopt;
}

Result<ProjectHistoryEntry> read_project_history_entry(const json::ObjectReader& reader) {
  ProjectHistoryEntry entry;
  Error error;
  if (take(reader.required_string("name"), entry.name, error) &&
      take(reader.required_string("branch"), entry.branch, error) &&
      take(reader.required_string("first_seen"), entry.first_seen, error) &&
      take(reader.required_string("last_seen"), entry.last_seen, error)) {
    return entry;
  }
  return std::unexpected(error);
}

Result<InfoJson> parse_info_json(std::string_view text) {
  auto doc = json::parse_document(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return fail("invalid type: expected a perch record object");
  const json::ObjectReader reader(*doc);
  InfoJson info;
  Error error;
  if (take(reader.required_string("lumo_id"), info.lumo_id, error) &&
      take(reader.required_string("started"), info.started, error) &&
      take(reader.required_string("mode"), info.mode, error) &&
      take(read_pid_value(reader), info.pid, error) &&
      take(reader.required_string("session_id"), info.session_id, error) &&
      take(read_state(reader), info.state, error) &&
      take(reader.optional_u32("parent_pid"), info.parent_pid, error) &&
      take(reader.optional_string("parent_id"), info.parent_id, error) &&
      take(reader.optional_string("agent_id"), info.agent_id, error) &&
      take(reader.optional_string("cwd"), info.cwd, error) &&
      take(json::read_entries(reader, "project_history", read_project_history_entry), info.project_history,
           error)) {
    return info;
  }
  return std::unexpected(error);
}

Result<InfoJson> read_info_json(const fs::Path& perch_dir) {
  auto text = fs::read_text(info_path(perch_dir));
  if (!text) return std::unexpected(text.error());
  return parse_info_json(*text);
}

std::optional<std::uint32_t> lenient_pid_member(std::string_view text, std::string_view key) {
  const auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto it = value->find(key);
  if (it == value->end()) return std::nullopt;
  const auto n = json::as_unsigned(*it);
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(*n & 0xFFFFFFFFu);
}

std::optional<std::uint32_t> read_pid(const fs::Path& perch_dir) { return read_pid_member(perch_dir, "pid"); }

std::optional<std::uint32_t> read_parent_pid(const fs::Path& perch_dir) {
  return read_pid_member(perch_dir, "parent_pid");
}

bool is_pid_alive(std::uint32_t pid) { return platform::is_pid_alive(pid); }

bool perch_is_live(const fs::Path& perch_dir) {
  if (!fs::exists(ready_path(perch_dir))) return false;
  const auto info = read_info_json(perch_dir);
  if (!info) return false;
  if (const auto* pid = std::get_if<std::uint32_t>(&info->pid)) return is_pid_alive(*pid);
  return true;
}

Result<bool> perch_id_is_live(std::string_view id) {
  auto dir = perch_dir(id);
  if (!dir) return std::unexpected(dir.error());
  return perch_is_live(*dir);
}

}  // namespace lumo
