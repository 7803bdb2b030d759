#include "common/core/stop.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/perch.hpp"
#include "common/platform/process.hpp"
#include "common/spool.hpp"

namespace lumo {
namespace {

// How long an agent asked to exit has before it is ended by force, and how
// often it is looked at meanwhile.
constexpr auto kGrace = std::chrono::milliseconds(1500);
constexpr auto kPoll = std::chrono::milliseconds(25);
// A record found unusable is read once more after this pause: its agent may be
// rewriting it at that very moment.
constexpr auto kRecordPause = std::chrono::milliseconds(100);
// The second kill pass of stop --all starts at least this long after the first.
constexpr auto kBetweenPasses = std::chrono::milliseconds(500);

bool has_msg_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "msg";
}

Result<InfoJson> read_settled_record(const fs::Path& dir) {
  auto info = read_info_json(dir);
  if (info) return info;
  std::this_thread::sleep_for(kRecordPause);
  return read_info_json(dir);
}

// Undelivered messages, or a spool that cannot be counted, are worth keeping.
bool holds_messages(const fs::Path& dir) {
  Spool spool(dir);
  const auto pending = pending_count(spool);
  return !pending || *pending > 0;
}

// A perch that was working goes entirely, and so does one without a usable
// record unless its spool holds messages; any other perch keeps its record,
// spool and inbox. A perch entry that is a link to a directory elsewhere only
// loses the link: nothing outside the lumery is written or removed.
void clear_or_remove(const fs::Path& dir) {
  if (fs::is_symlink(dir)) {
    fs::remove_file(dir);
    return;
  }
  const auto info = read_settled_record(dir);
  const bool goes = info ? info->state == PerchState::Working : !holds_messages(dir);
  if (goes) {
    fs::remove_tree(dir);
  } else {
    clear_perch_files(dir);
  }
}

std::vector<std::uint32_t> ask_recorded_processes_to_exit(const std::vector<fs::Path>& dirs) {
  std::vector<std::uint32_t> asked;
  for (const fs::Path& dir : dirs) {
    if (const auto pid = stoppable_pid(dir)) {
      platform::request_exit(*pid);
      asked.push_back(*pid);
    }
  }
  return asked;
}

void wait_for_exit(const std::vector<std::uint32_t>& pids) {
  const auto deadline = std::chrono::steady_clock::now() + kGrace;
  const auto any_runs = [&] { return std::ranges::any_of(pids, [](std::uint32_t p) { return is_pid_alive(p); }); };
  while (any_runs() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kPoll);
}

// Asks every recorded agent to exit, gives them the grace period, then ends
// those still running; each is checked afresh before the forced end.
void end_recorded_processes(const std::vector<fs::Path>& dirs) {
  wait_for_exit(ask_recorded_processes_to_exit(dirs));
  for (const fs::Path& dir : dirs) {
    if (const auto pid = stoppable_pid(dir)) platform::terminate_process(*pid);
  }
}

}  // namespace

Result<StopOutcome> stop(const Home& home, std::optional<std::string_view> id, bool all) {
  if (all) return stop_all(home);
  if (id) return stop_one(home, *id);
  return fail(std::string(kStopUsageError));
}

Result<StopOutcome> stop_one(const Home& home, std::string_view id) {
  StopOutcome outcome{{std::string(id)}, StopMode::Single};
  if (!is_valid_perch_id(id) && !is_earlier_perch_id(id)) return outcome;
  const Perch perch = locate_flat_perch(home, id);
  const fs::Path& dir = perch.dir;
  end_recorded_processes({dir});
  if (fs::is_directory(dir)) (void)fs::write_file(dir / kPoisonName, "");
  TRY(forget_session(home, perch.id));
  clear_or_remove(dir);
  return outcome;
}

Result<StopOutcome> stop_all(const Home& home) {
  const auto first_pass = std::chrono::steady_clock::now();
  end_recorded_processes(walk_perch_dirs(home.lumery));
  std::this_thread::sleep_until(first_pass + kBetweenPasses);
  end_recorded_processes(walk_perch_dirs(home.lumery));
  fs::remove_file(home.session_cache_path());

  StopOutcome outcome{{}, StopMode::All};
  for (const fs::Path& dir : walk_perch_dirs(home.lumery)) {
    clear_or_remove(dir);
    outcome.stopped.push_back(fs::name_text(dir));
  }
  return outcome;
}

void clear_perch_files(const fs::Path& perch_dir) {
  for (const std::string_view marker : {kReadyName, kPoisonName, kIdleReadyName, kHasMessagesName}) {
    fs::remove_file(perch_dir / marker);
  }
  auto inbox = fs::list_directory(perch_dir / kInboxName);
  if (!inbox) return;
  for (const fs::Path& entry : *inbox) {
    const auto name = fs::utf8_name(entry);
    if (name && has_msg_extension(*name)) fs::remove_file(entry);
  }
}

std::string without_session_lines(std::string_view cache, std::string_view id) {
  const std::string suffix = "\t" + std::string(id);
  std::string kept;
  while (!cache.empty()) {
    const auto end = cache.find('\n');
    std::string_view line = cache.substr(0, end);
    cache.remove_prefix(end == std::string_view::npos ? cache.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.ends_with(suffix)) continue;
    kept.append(line);
    kept += '\n';
  }
  return kept;
}

Result<void> forget_session(const Home& home, std::string_view id) {
  const fs::Path cache = home.session_cache_path();
  const auto text = fs::read_text(cache);
  if (!text) return {};
  (void)fs::replace_file(cache, without_session_lines(*text, id));
  return {};
}

}  // namespace lumo
