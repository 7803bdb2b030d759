#include "common/membership.hpp"

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "common/lumery.hpp"
#include "common/perch.hpp"
#include "common/registry.hpp"
#include "common/util/utc_time.hpp"

namespace lumo {
namespace {

constexpr std::array<std::string_view, 4> kPlainLayoutDirs{"lumery", "status", "pulses", "logs_latest"};

std::optional<std::string_view> as_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Held: the perch announces itself ready and records a live process other
// than the one joining.
bool held_by_another(const fs::Path& dir, std::uint32_t joining_pid) {
  if (!fs::exists(ready_path(dir))) return false;
  const auto pid = read_pid(dir);
  return pid && *pid != joining_pid && is_pid_alive(*pid);
}

nlohmann::ordered_json optional_json(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

std::string record_text(const JoinRequest& request, const std::vector<ProjectHistoryEntry>& history) {
  nlohmann::ordered_json record;
  record["lumo_id"] = request.id;
  record["started"] = utc_time_text(std::chrono::system_clock::now());
  record["mode"] = request.mode;
  record["pid"] = request.pid;
  record["session_id"] = request.session_id;
  record["state"] = std::string(perch_state_word(request.state));
  record["parent_pid"] = request.parent_pid ? nlohmann::ordered_json(*request.parent_pid) : nullptr;
  record["parent_id"] = optional_json(request.parent_id);
  record["agent_id"] = nullptr;
  record["cwd"] = optional_json(request.cwd);
  record["project_history"] = nlohmann::ordered_json::array();
  for (const ProjectHistoryEntry& entry : history) {
    record["project_history"].push_back(
        {{"name", entry.name}, {"branch", entry.branch}, {"first_seen", entry.first_seen}, {"last_seen", entry.last_seen}});
  }
  return record.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

Result<fs::Path> init_home() {
  auto home = zet_home();
  if (!home) return home;
  if (auto avels = avel_dir(); !avels) return std::unexpected(avels.error());
  for (std::string_view name : kPlainLayoutDirs) {
    if (auto made = fs::create_directories(*home / fs::to_path(name)); !made) return std::unexpected(made.error());
  }
  return home;
}

bool perch_dir_is_link(const fs::Path& perch_dir) {
  if (fs::is_symlink(perch_dir)) return true;
  const fs::Path nested = perch_dir.parent_path();
  return is_nested_path(perch_dir) && (fs::is_symlink(nested) || fs::is_symlink(nested.parent_path()));
}

Result<fs::Path> join_perch(const JoinRequest& request) {
  if (!is_valid_perch_id(request.id)) return fail("\"" + request.id + "\" is not a valid perch id");
  if (request.parent_id && !is_valid_perch_id(*request.parent_id)) {
    return fail("\"" + *request.parent_id + "\" is not a valid perch id");
  }
  auto dir = resolve_perch_dir(request.id, as_view(request.parent_id));
  if (!dir) return dir;
  if (perch_dir_is_link(*dir)) return fail("the perch directory of " + request.id + " is a link to elsewhere");
  if (!request.force && held_by_another(*dir, request.pid)) {
    return fail("perch " + request.id + " is held by running process " + std::to_string(*read_pid(*dir)) +
                " (use --force to take it over)");
  }
  if (auto made = fs::create_directories(*dir); !made) return std::unexpected(made.error());
  std::vector<ProjectHistoryEntry> history;
  if (auto old = read_info_json(*dir)) history = std::move(old->project_history);
  if (auto written = fs::replace_file(info_path(*dir), record_text(request, history)); !written) {
    return std::unexpected(written.error());
  }
  // Replaced rather than written, so that a link planted there is not followed.
  if (auto marked = fs::replace_file(ready_path(*dir), ""); !marked) return std::unexpected(marked.error());
  return dir;
}

Result<fs::Path> leave_perch(std::string_view id, std::optional<std::string_view> parent_id) {
  if (!is_valid_perch_id(id)) return fail("\"" + std::string(id) + "\" is not a valid perch id");
  auto dir = resolve_perch_dir(id, parent_id);
  if (!dir) return dir;
  if (!fs::is_directory(*dir)) return fail("no perch named \"" + std::string(id) + "\"");
  if (perch_dir_is_link(*dir)) return fail("the perch directory of " + std::string(id) + " is a link to elsewhere");
  fs::remove_file(ready_path(*dir));
  auto lumery = lumery_dir();
  if (!lumery) return std::unexpected(lumery.error());
  (void)unregister(id, *lumery);
  return dir;
}

}  // namespace lumo
