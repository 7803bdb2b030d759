#include "common/history.hpp"

#include "common/git.hpp"
#include "common/lumery.hpp"
#include "common/util/fs.hpp"
#include "common/util/json.hpp"

namespace lumo {
namespace {

using json::read_entries;
using json::take;

Result<MachineHistoryEntry> read_machine_history_entry(const json::ObjectReader& reader) {
  MachineHistoryEntry entry;
  Error error;
  if (take(reader.required_string("name"), entry.name, error) &&
      take(reader.required_string("first_seen"), entry.first_seen, error) &&
      take(reader.required_string("last_seen"), entry.last_seen, error)) {
    return entry;
  }
  return std::unexpected(error);
}

std::optional<AgentSummary> history_summary(const Home& home, std::string_view name) {
  auto text = fs::read_text(home.agent_info_path(name));
  if (!text) return std::nullopt;
  auto info = parse_tracked_agent_info(*text);
  if (!info) return std::nullopt;
  return AgentSummary{std::move(info->last_started), std::move(info->last_machine_name),
                      std::move(info->last_project_name)};
}

// The first element of "project_history": a non-empty string, or the non-empty
// string "name" of an object.
std::optional<std::string> first_project(const json::Value& record) {
  const auto it = record.find("project_history");
  if (it == record.end() || !it->is_array() || it->empty()) return std::nullopt;
  const json::Value& first = it->front();
  const json::Value* name = &first;
  if (first.is_object()) {
    const auto n = first.find("name");
    if (n == first.end()) return std::nullopt;
    name = &*n;
  }
  if (!name->is_string() || name->get_ref<const std::string&>().empty()) return std::nullopt;
  return name->get<std::string>();
}

std::optional<AgentSummary> perch_summary(const Home& home, std::string_view name) {
  auto text = fs::read_text(info_path(flat_perch_dir(home, name)));
  if (!text) return std::nullopt;
  auto record = json::parse(*text);
  if (!record || !record->is_object()) return std::nullopt;
  const auto started = record->find("started");
  return AgentSummary{started != record->end() && started->is_string() ? started->get<std::string>() : "",
                      machine_name(), first_project(*record)};
}

}  // namespace

Result<TrackedAgentInfo> parse_tracked_agent_info(std::string_view text) {
  auto doc = json::parse_document(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return fail("invalid type: expected an agent history object");
  const json::ObjectReader reader(*doc);
  TrackedAgentInfo info;
  Error error;
  if (take(reader.required_string("agent_id"), info.agent_id, error) &&
      take(reader.required_string("last_started"), info.last_started, error) &&
      take(reader.required_string("last_machine_name"), info.last_machine_name, error) &&
      take(reader.optional_string("last_project_name"), info.last_project_name, error) &&
      take(read_entries(reader, "machine_history", read_machine_history_entry), info.machine_history,
           error) &&
      take(read_entries(reader, "project_history", read_project_history_entry), info.project_history,
           error)) {
    return info;
  }
  return std::unexpected(error);
}

std::optional<AgentSummary> tracked_agent_summary(const Home& home, std::string_view name) {
  if (auto summary = history_summary(home, name)) return summary;
  return perch_summary(home, name);
}

}  // namespace lumo
