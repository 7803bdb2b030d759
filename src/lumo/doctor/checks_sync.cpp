#include "lumo/doctor/checks_sync.hpp"

#include <cstdio>

#include "common/lumery.hpp"
#include "common/sync_settings.hpp"

namespace lumo {
namespace {

std::string or_text(const std::optional<std::string>& text, std::string_view fallback) {
  return text ? *text : std::string(fallback);
}

bool is_terminal_reason(const std::optional<std::string>& reason) {
  return reason && (*reason == "remote-404" || *reason == "user-disabled");
}

CheckRecord failing_record(const SyncSettings& s) {
  const std::string reason = or_text(s.last_failure_reason, "(unknown)");
  std::string message;
  if (reason == "remote-404") {
    message =
        "FAILING (remote-404 \u2014 repo gone or never created); run /avel-sync-setup to re-create remote";
  } else if (reason == "user-disabled") {
    message = "disabled by user (re-run /avel-sync-setup without --disable to re-enable)";
  } else {
    message = "FAILING (" + reason + "); re-run /avel-sync-setup if persistent";
  }
  return {"sync", CheckStatus::Fail, std::move(message)};
}

CheckRecord state_record(const SyncSettings& s) {
  switch (s.state) {
    case SyncState::Unset:
      return {"sync", CheckStatus::Warn,
              "not configured \u2014 run /avel-sync-setup to enable cross-machine sync"};
    case SyncState::Enabled:
      return {"sync", CheckStatus::Pass, "enabled; remote=" + or_text(s.remote_url, "-")};
    case SyncState::Declined:
      return {"sync", CheckStatus::Pass,
              "declined \u2014 user opted out (re-run /avel-sync-setup to override)"};
    case SyncState::RemindLater:
      return {"sync", CheckStatus::Pass,
              "remind-later; next prompt after " + or_text(s.remind_after_ts, "(unset)")};
    case SyncState::Failing:
      return failing_record(s);
  }
  return failing_record(s);
}

// The stored retry time is still ahead of now, compared as text.
bool is_backing_off(const SyncSettings& s, std::string_view now) {
  return s.next_retry_after_ts && now < *s.next_retry_after_ts;
}

CheckRecord worktree_record(const AvelWorktree& worktree, const SyncSettings& s, bool backing_off) {
  const bool agent = worktree.kind == WorktreeKind::Agent;
  const auto name = fs::utf8_name(worktree.path);
  const std::string branch = name ? (agent ? "a-" : "p-") + *name : "?";
  const CheckStatus status =
      backing_off || is_terminal_reason(s.last_failure_reason) ? CheckStatus::Fail : CheckStatus::Warn;
  return {"sync:" + std::string(agent ? "agent" : "project") + ":" + branch, status,
          "last-ok=" + or_text(s.acked_ts, "-") + " last-err=" + or_text(s.last_failure_reason, "-") +
              " retry-after=" + or_text(s.next_retry_after_ts, "-")};
}

void add_worktrees(const fs::Path& dir, WorktreeKind kind, std::vector<AvelWorktree>& out) {
  auto entries = fs::list_directory(dir);
  if (!entries) return;
  for (const fs::Path& entry : *entries) {
    if (fs::is_directory(entry) && fs::exists(entry / ".git")) out.push_back({entry, kind});
  }
}

}  // namespace

Result<std::vector<AvelWorktree>> list_avel_worktrees(const Home& home) {
  const fs::Path avels = home.avel_dir();  // read only: a missing one holds no worktree
  std::vector<AvelWorktree> worktrees;
  add_worktrees(avels / "agents", WorktreeKind::Agent, worktrees);
  add_worktrees(avels / "projects", WorktreeKind::Project, worktrees);
  return worktrees;
}

CheckRecords check_sync(const Home& home, bool /*fix*/) {
  auto settings = load_sync_settings(home);
  if (!settings) return std::unexpected(settings.error());
  const SyncSettings& s = *settings;
  std::vector<CheckRecord> records{state_record(s)};
  if (s.recovered_aborts > 0) {
    records.push_back({"sync:recovered-aborts", CheckStatus::Warn,
                       std::to_string(s.recovered_aborts) +
                           " stale rebase state(s) auto-recovered since last enable \u2014 persistent "
                           "breakage may indicate disk/permissions issue"});
  }
  if (s.state != SyncState::Enabled) return records;
  const bool backing_off = is_backing_off(s, utc_time_text(std::chrono::system_clock::now()));
  if (s.consecutive_failures == 0 && !backing_off) {
    records.push_back({"sync:branches", CheckStatus::Pass, "all branches clean"});
    return records;
  }
  auto worktrees = list_avel_worktrees(home);
  if (!worktrees) return std::unexpected(worktrees.error());
  for (const AvelWorktree& w : *worktrees) records.push_back(worktree_record(w, s, backing_off));
  return records;
}

}  // namespace lumo
