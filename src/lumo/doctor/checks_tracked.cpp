#include "lumo/doctor/checks_tracked.hpp"

#include "common/git.hpp"
#include "common/git_commands.hpp"
#include "common/history.hpp"
#include "common/lumery.hpp"
#include "common/tracked.hpp"

namespace lumo {
namespace {

constexpr std::string_view kArrow = " \u2192 ";

CheckRecord tracked(CheckStatus status, std::string message) {
  return {"tracked", status, std::move(message)};
}

std::pair<std::string, CheckStatus> state_verdict(const WorktreeState& state) {
  switch (state.kind) {
    case WorktreeState::Kind::Clean:
      return {"clean", CheckStatus::Pass};
    case WorktreeState::Kind::Dirty:
      return {"dirty (" + std::to_string(state.count) + " modified)", CheckStatus::Warn};
    case WorktreeState::Kind::Local:
      return {std::to_string(state.count) + " local", CheckStatus::Pass};
  }
  return {"clean", CheckStatus::Pass};
}

CheckRecord worktree_record(const WorktreeRow& row) {
  const auto [text, status] = state_verdict(row.state);
  const std::string label = row.kind == WorktreeKind::Agent ? "agent" : "project";
  return {"tracked:" + label + ":" + row.name, status,
          row.name + std::string(kArrow) + row.branch + std::string(kArrow) + text};
}

// The agent's last start and where its history lives; nothing without a summary.
void add_history(const Home& home, const std::string& agent, std::vector<CheckRecord>& records) {
  const auto summary = tracked_agent_summary(home, agent);
  if (!summary) return;
  records.push_back(tracked(CheckStatus::Pass, "  last_started=" + summary->last_started +
                                                   ", last_machine=" + summary->last_machine +
                                                   ", last_project=" + summary->last_project.value_or("-")));
  records.push_back(tracked(CheckStatus::Pass, "  path=" + fs::path_text(home.agent_info_path(agent))));
}

void add_worktrees(const Home& home, const TrackedStatus& status, std::vector<CheckRecord>& records) {
  for (const WorktreeRow& row : status.worktrees) {
    if (row.kind == WorktreeKind::Seed) {
      records.push_back(tracked(CheckStatus::Pass, "seed initialized at " + fs::path_text(home.seed_path())));
      continue;
    }
    records.push_back(worktree_record(row));
    if (row.kind == WorktreeKind::Agent) add_history(home, row.name, records);
  }
}

// git removes what each entry of the administrative directory leads to; an
// entry that is a link (or anything but a real directory) would lead it out of
// the home, so then nothing is pruned.
std::optional<std::string> unsafe_admin_entry(const fs::Path& seed) {
  auto entries = fs::list_directory(seed / "worktrees");
  if (!entries) return std::nullopt;
  for (const fs::Path& entry : *entries) {
    if (!fs::is_directory(entry)) return fs::name_text(entry);
  }
  return std::nullopt;
}

CheckRecord prune_orphans(const fs::Path& seed, std::size_t count) {
  if (const auto odd = unsafe_admin_entry(seed)) {
    return tracked(CheckStatus::Warn, "not pruned: seed/worktrees/" + *odd + " is not a real directory");
  }
  if (auto pruned = run_git(git_commands::prune(seed)); !pruned) {
    return tracked(CheckStatus::Warn, "prune failed: " + to_string(pruned.error()));
  }
  return tracked(CheckStatus::Pass, "pruned " + std::to_string(count) + " orphan worktree(s)");
}

}  // namespace

CheckRecords check_tracked(const Home& home, bool fix) {
  auto status = tracked_status(home);
  if (!status) return std::unexpected(status.error());
  if (status->git_missing) {
    return std::vector{tracked(
        CheckStatus::Fail, "git missing -- tracked-dir not versioned (commune/signoff still functional)")};
  }
  if (!status->seed_initialized) {
    return std::vector{
        tracked(CheckStatus::Pass, "not yet initialized (will auto-init on first commune/signoff)")};
  }
  std::vector<CheckRecord> records;
  add_worktrees(home, *status, records);
  for (const std::string& name : status->orphans) {
    records.push_back(
        tracked(CheckStatus::Warn, "orphan worktree at seed/worktrees/" + name + " (run --fix to prune)"));
  }
  if (fix && !status->orphans.empty()) {
    records.push_back(prune_orphans(home.seed_path(), status->orphans.size()));
  }
  return records;
}

}  // namespace lumo
