#include "common/membership.hpp"

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "common/platform/env.hpp"
#include "common/platform/process.hpp"

#include "common/lumery.hpp"
#include "common/perch.hpp"
#include "common/registry.hpp"
#include "common/util/utc_time.hpp"

namespace lumo {
namespace {

// Held: the perch announces itself ready and records a live process other
// than the one joining.
bool held_by_another(const fs::Path& dir, std::uint32_t joining_pid) {
  if (!fs::exists(ready_path(dir))) return false;
  // An agent on another system sharing the home cannot be examined from
  // here: its ready perch counts as held.
  if (const auto text = fs::read_text(info_path(dir)); text && written_on_other_system(*text)) return true;
  const auto pid = read_pid(dir);
  return pid && *pid != joining_pid &&
         file_recorded_process(*pid, fs::modified_at(info_path(dir))) != RecordedProcess::Gone;
}

nlohmann::ordered_json optional_json(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

std::string record_text(std::string_view id, const JoinRequest& request,
                        const std::vector<ProjectHistoryEntry>& history) {
  nlohmann::ordered_json record;
  record["lumo_id"] = id;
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
  record["system"] = platform::system_name();
  for (const ProjectHistoryEntry& entry : history) {
    record["project_history"].push_back(
        {{"name", entry.name}, {"branch", entry.branch}, {"first_seen", entry.first_seen}, {"last_seen", entry.last_seen}});
  }
  return record.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Checks that the perch may be taken and writes the record and the marker.
Result<void> claim_perch(const Perch& perch, const JoinRequest& request) {
  const fs::Path& dir = perch.dir;
  // Where letter case is ignored, "Alice" would open the directory of "alice".
  TRY(check_no_case_variant(perch));
  if (!request.force && held_by_another(dir, request.pid)) {
    if (const auto text = fs::read_text(info_path(dir)); text && written_on_other_system(*text)) {
      return fail("perch \"" + perch.id + "\" is held by an agent on another system sharing this home, whose " +
                  "processes cannot be examined from here (use --force to take it over)");
    }
    return fail("perch \"" + perch.id + "\" is held by running process " + std::to_string(*read_pid(dir)) +
                " (use --force to take it over)");
  }
  TRY(fs::create_directories(dir));
  std::vector<ProjectHistoryEntry> history;
  if (auto old = read_info_json(dir)) history = std::move(old->project_history);
  // So that the record tells its process started before it, even one
  // started a moment ago (stop signals no other).
  settle_after_start(request.pid, platform::file_time_lag());
  TRY(fs::replace_file(info_path(dir), record_text(perch.id, request, history)));
  // Replaced rather than written, so that a link planted there is not followed.
  return fs::replace_file(ready_path(dir), "");
}

}  // namespace

Result<void> init_home(const Home& home) {
  TRY(create_home(home));
  for (const std::string_view relative : kLayoutDirs) TRY(fs::create_directories(joined_below(home.root, relative)));
  return {};
}

bool perch_dir_is_link(const fs::Path& perch_dir) {
  if (fs::is_symlink(perch_dir)) return true;
  const fs::Path nested = perch_dir.parent_path();
  return is_nested_path(perch_dir) && (fs::is_symlink(nested) || fs::is_symlink(nested.parent_path()));
}

Result<void> join_perch(const Home& home, const Perch& perch, const JoinRequest& request) {
  const fs::Path& dir = perch.dir;
  if (perch_dir_is_link(dir)) return fail("the perch directory of \"" + perch.id + "\" is a link to elsewhere");
  TRY(create_home(home));
  // Claiming is one step: the registry's write lock is held from the look at
  // the current holder until the new record is in place, so of two joins at
  // once one finds the perch held by the other.
  auto registry = open_registry(home.lumery);
  TRY(registry);
  TRY(registry->exec("BEGIN IMMEDIATE"));
  auto joined = claim_perch(perch, request);
  (void)registry->exec(joined ? "COMMIT" : "ROLLBACK");
  return joined;
}

Result<void> leave_perch(const Home& home, const Perch& perch) {
  TRY(require_perch_dir(home, perch));
  if (perch_dir_is_link(perch.dir)) return fail("the perch directory of \"" + perch.id + "\" is a link to elsewhere");
  fs::remove_file(ready_path(perch.dir));
  (void)unregister(perch.id, home.lumery);
  // A directory (or anything else that is not a file) in the marker's place
  // keeps the perch announced: say so rather than report it left.
  if (fs::kind(ready_path(perch.dir)) != fs::Kind::Absent) {
    return fail("the perch \"" + perch.id + "\" still announces itself: its \"" + std::string(kReadyName) +
                "\" is not a file, and lumo removes only files");
  }
  return {};
}

}  // namespace lumo
