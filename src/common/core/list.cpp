#include "common/core/list.hpp"

#include <algorithm>
#include <unordered_set>

#include "common/perch.hpp"
#include "common/spool.hpp"
#include "common/spool_cache.hpp"
#include "common/platform/files.hpp"
#include "common/util/parallel.hpp"

namespace lumo {
namespace {

// Fewer perches than this per thread are not worth another thread.
constexpr std::size_t kPerchesPerThread = 32;

bool is_skipped(const PerchProbe& probe, const ListOptions& options) {
  const auto state = probe.record ? std::optional(probe.record->state) : std::nullopt;
  if (state == PerchState::Avel && !options.include_avels) return true;
  if (state == PerchState::Spine || state == PerchState::Touch || state == PerchState::Working) return true;
  return options.live_only && state != PerchState::Live;
}

// The waiting messages in the spool of the directory the row was found in,
// as the cache knows them or reads them; a spool that cannot be read counts
// as empty, only a fatal error is passed on.
Result<std::uint64_t> pending_or_zero(const fs::Path& dir, SpoolCache& cache, const std::string& key,
                                      std::int64_t now, const Deadline& deadline) {
  const auto summary = cache.summary(key, dir, false, now, deadline);
  if (!summary && summary.error().fatal) return std::unexpected(summary.error());
  return summary && summary->pending > 0 ? static_cast<std::uint64_t>(summary->pending) : 0;
}

// The row of one perch, or nothing when the options leave it out.
Result<std::optional<PerchInfo>> row_of(const fs::Path& dir, const ListOptions& options, SpoolCache& cache,
                                        const std::string& key, std::int64_t now, const Deadline& deadline) {
  const std::string id = fs::name_text(dir);
  const PerchProbe probe = probe_perch(dir);
  if (!is_listed(probe, options)) return std::nullopt;
  const auto& record = probe.record;
  const bool online = is_online(probe.liveness);
  TRY_ASSIGN(const std::uint64_t pending, pending_or_zero(dir, cache, key, now, deadline));
  const bool is_live = record && record->state == PerchState::Live;
  const std::string state = record ? std::string(perch_state_word(record->state)) : "unknown";
  return PerchInfo{id, pending, state, online, is_live, probe.liveness == PerchLiveness::OtherSystem};
}

}  // namespace

bool is_listed(const PerchProbe& probe, const ListOptions& options) {
  if (is_skipped(probe, options)) return false;
  return is_online(probe.liveness) || (probe.record && !options.online_only);
}

// The key of a perch directory in the counts file: its path below the lumery,
// in the system's own form.
std::string spool_key(const fs::Path::string_type& below) { return fs::path_text(fs::Path(below)); }

namespace {

// The directories in `dir` (no link), in list order by their names' texts.
std::vector<fs::Path> sorted_subdirectories(const fs::Path& dir) {
  std::vector<std::pair<std::string, fs::Path>> keyed;
  if (auto entries = fs::list_entries(dir)) {
    for (fs::Entry& entry : *entries) {
      if (entry.kind == fs::Kind::Directory) keyed.emplace_back(fs::path_text(entry.name), std::move(entry.name));
    }
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::Path> names;
  names.reserve(keyed.size());
  for (auto& [key, name] : keyed) names.push_back(std::move(name));
  return names;
}

}  // namespace

// The perch directories in list order, each as its bare text below the
// lumery (a whole path object also holds every component apart, several
// times the memory): each directory in the lumery, by its name's text, and
// right after it those nested under it, by theirs. This is the order of the
// paths below the lumery compared component by component, each by code
// point. The walk asks the listing what each entry is instead of looking.
std::vector<fs::Path::string_type> sorted_perch_dirs(const fs::Path& lumery) {
  std::vector<fs::Path::string_type> dirs;
  const fs::Path nested_name = fs::to_path(kNestedName);
  for (const fs::Path& top : sorted_subdirectories(lumery)) {
    dirs.push_back(top.native());
    const fs::Path nested = lumery / top / nested_name;
    if (!fs::is_directory(nested)) continue;
    for (const fs::Path& child : sorted_subdirectories(nested)) dirs.push_back((top / nested_name / child).native());
  }
  return dirs;
}

namespace {

// The rows of one perch directory directly in the lumery and of the perches
// nested under it, in list order (as sorted_perch_dirs orders them: each
// nested one right after its parent), and their keys in the counts file.
struct PerchGroup {
  std::vector<Result<std::optional<PerchInfo>>> rows;
  std::vector<std::string> keys;
};

}  // namespace

// Each perch costs a record read and its spool's count, most of it waiting
// on the file system and SQLite: the perches are read on as many threads as
// the process has processors (one on one or two), then gathered in order. A
// count is read from the spool only when the counts file cannot prove the
// one it keeps still holds. Each perch's directory is opened once for all of
// its files, walked to from the lumery, which is opened once for the whole
// listing (on the calling thread; once per perch on another).
Result<ListOutcome> list(const Home& home, const ListOptions& options, const Deadline& deadline) {
  const fs::Path& lumery = home.lumery;
  TRY_ASSIGN(const std::int64_t now, now_unix_seconds());
  // Reading the counts file in the lumery keeps the lumery for the listing.
  const platform::SameDirectories whole_listing;
  SpoolCache cache;
  cache.load(home.spool_counts_path());
  std::vector<PerchGroup> groups;
  {
    const std::vector<fs::Path> tops = sorted_subdirectories(lumery);
    groups.resize(tops.size());
    const fs::Path nested_name = fs::to_path(kNestedName);
    for_each_index(tops.size(), kPerchesPerThread, [&](std::size_t i) {
      const platform::SameDirectories one_perch;
      PerchGroup& group = groups[i];
      const fs::Path dir = lumery / tops[i];
      group.keys.push_back(spool_key(tops[i].native()));
      group.rows.push_back(row_of(dir, options, cache, group.keys.back(), now, deadline));
      const fs::Path nested = dir / nested_name;
      if (!fs::is_directory(nested)) return;
      for (const fs::Path& child : sorted_subdirectories(nested)) {
        const platform::SameDirectories one_nested;
        const fs::Path below = tops[i] / nested_name / child;
        group.keys.push_back(spool_key(below.native()));
        group.rows.push_back(row_of(lumery / below, options, cache, group.keys.back(), now, deadline));
      }
    });
    std::unordered_set<std::string> keys;
    for (const PerchGroup& group : groups) keys.insert(group.keys.begin(), group.keys.end());
    cache.keep_only(keys);
  }
  // Best effort: a home where the file cannot be written lists all the same.
  if (cache.changed()) (void)cache.save(home.spool_counts_path());
  std::size_t online = 0, offline = 0;
  for (const PerchGroup& group : groups) {
    for (const auto& row : group.rows) {
      TRY(row);
      if (*row) ++((*row)->online ? online : offline);
    }
  }
  ListOutcome outcome;
  outcome.online.reserve(online);
  outcome.offline.reserve(offline);
  for (PerchGroup& group : groups) {
    for (auto& row : group.rows) {
      if (*row) ((*row)->online ? outcome.online : outcome.offline).push_back(std::move(**row));
    }
  }
  return outcome;
}

}  // namespace lumo
