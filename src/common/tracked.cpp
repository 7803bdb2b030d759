#include "common/tracked.hpp"

#include <algorithm>
#include <charconv>

#include "common/git.hpp"
#include "common/git_commands.hpp"
#include "common/lumery.hpp"
#include "common/util/fs.hpp"
#include "common/text/utf8.hpp"

namespace lumo {
namespace {

constexpr std::string_view kHeadsPrefix = "refs/heads/";

// Splits `text` at every `separator`; an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + separator.size());
  }
}

std::string_view trim_end(std::string_view line) {
  const std::string_view t = utf8::trim_unicode_whitespace(line);
  if (t.empty()) return {};
  return line.substr(0, static_cast<std::size_t>(t.data() - line.data()) + t.size());
}

std::optional<WorktreeEntry> parse_record(std::string_view record) {
  std::optional<std::string> path;
  WorktreeEntry entry;
  for (std::string_view line : split(record, "\n")) {
    line = trim_end(line);
    if (line.empty()) continue;
    if (line.starts_with("worktree "))
      path = std::string(line.substr(9));
    else if (line.starts_with("branch "))
      entry.branch = std::string(line.substr(7));
    else if (line == "bare")
      entry.bare = true;
    else if (line == "prunable" || line.starts_with("prunable "))
      entry.prunable = true;
  }
  if (!path) return std::nullopt;
  entry.path = std::move(*path);
  return entry;
}

// The output of a run, or empty text when the run failed in any way.
std::string output_or_empty(const git_commands::Arguments& arguments) {
  return run_git(arguments).value_or(std::string());
}

std::uint64_t parse_count(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

WorktreeState worktree_state(std::string_view path) {
  const std::string changes = output_or_empty(git_commands::count_changes(path));
  const auto changed = static_cast<std::uint64_t>(
      std::ranges::count_if(split(changes, "\n"), [](std::string_view l) { return !l.empty(); }));
  if (changed > 0) return {WorktreeState::Kind::Dirty, changed};
  const std::uint64_t commits = parse_count(output_or_empty(git_commands::count_commits(path)));
  if (commits > 1) return {WorktreeState::Kind::Local, commits - 1};
  return {};
}

// The final component of a path as git printed it, when it is usable text.
std::optional<std::string> last_component(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return fs::utf8_name(fs::to_path(path));
}

void add_entry(const WorktreeEntry& entry, TrackedStatus& status) {
  if (entry.bare) {
    status.worktrees.push_back(WorktreeRow{WorktreeKind::Seed, {}, {}, {}});
    return;
  }
  if (entry.prunable) {
    if (auto name = last_component(entry.path)) status.orphans.push_back(std::move(*name));
    return;
  }
  if (!entry.branch) return;
  auto parsed = parse_worktree_branch(*entry.branch);
  if (!parsed) return;
  status.worktrees.push_back(WorktreeRow{parsed->first, std::move(parsed->second),
                                         entry.branch->substr(kHeadsPrefix.size()),
                                         worktree_state(entry.path)});
}

}  // namespace

Result<TrackedStatus> tracked_status(const Home& home) {
  TrackedStatus status;
  if (auto v = run_git(git_commands::version()); !v && v.error().kind == GitError::Kind::SpawnFailed) {
    status.git_missing = true;
    return status;
  }
  const fs::Path seed = home.seed_path();
  if (!fs::exists(seed / "HEAD")) return status;
  status.seed_initialized = true;

  for (const WorktreeEntry& entry :
       parse_worktree_list(output_or_empty(git_commands::list_worktrees(seed)))) {
    add_entry(entry, status);
  }
  for (std::string& name : parse_prune_dry_run(output_or_empty(git_commands::list_stale_records(seed)))) {
    if (std::ranges::find(status.orphans, name) == status.orphans.end())
      status.orphans.push_back(std::move(name));
  }
  return status;
}

std::vector<WorktreeEntry> parse_worktree_list(std::string_view text) {
  std::string lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  std::vector<WorktreeEntry> entries;
  for (std::string_view record : split(lf, "\n\n")) {
    if (auto entry = parse_record(record)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::optional<std::pair<WorktreeKind, std::string>> parse_worktree_branch(std::string_view ref) {
  if (!ref.starts_with(kHeadsPrefix)) return std::nullopt;
  const std::string_view rest = ref.substr(kHeadsPrefix.size());
  if (rest.size() > 2 && rest.starts_with("a-"))
    return std::pair(WorktreeKind::Agent, std::string(rest.substr(2)));
  if (rest.size() > 2 && rest.starts_with("p-"))
    return std::pair(WorktreeKind::Project, std::string(rest.substr(2)));
  return std::nullopt;
}

std::vector<std::string> parse_prune_dry_run(std::string_view text) {
  constexpr std::string_view kMarker = "worktrees/";
  std::vector<std::string> names;
  for (std::string_view line : split(text, "\n")) {
    line = utf8::trim_unicode_whitespace(line);
    const auto at = line.find(kMarker);
    if (!line.starts_with("Removing") || at == std::string_view::npos) continue;
    std::string_view name = line.substr(at + kMarker.size());
    name = name.substr(0, name.find_first_of(": \t\n\v\f\r"));
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

}  // namespace lumo
