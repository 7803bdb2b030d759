/*
 * Writes sync settings and worktree directories into a scratch home and compares the full, ordered
 * list of records from check_sync. The first record gives the configured state; further ones tell
 * of recovered rebases, clean branches or single worktrees. Worktrees are listed when sync has
 * failures or a retry time still ahead, so the tests vary settings and directories separately. The
 * time formatter that supplies retry times is tested on its own.
 */
#include "lumo/doctor/checks_sync.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/scratch_home.hpp"

namespace lumo {

namespace {

using testing_support::ScratchHome;
using testing_support::write_file;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

const std::string kUnset = "not configured \u2014 run /avel-sync-setup to enable cross-machine sync";

class SyncCheckTest : public ScratchHome {
 protected:
  // The members are pasted unchecked between the braces of the "sync" object, so they must be
  // valid JSON members without a trailing comma.
  void write_sync(const std::string& members) { write_sync(home(), members); }
  void write_sync(const stdfs::path& base, const std::string& members) {
    stdfs::create_directories(base);
    write_file(base / "settings.json", R"({"sync": {)" + members + "}}");
  }
  // A directory in `agents` or `projects`, with a `.git` directory or file when asked.
  void make_dir(const stdfs::path& base, const std::string& kind, const std::string& name, bool git) {
    const stdfs::path dir = base / "avels" / "tracked" / kind / name;
    stdfs::create_directories(dir);
    // The two kinds get different forms of .git, a directory for agents and a file for projects,
    // so both must be recognised as worktrees.
    if (git && kind == "agents") stdfs::create_directories(dir / ".git");
    if (git && kind == "projects") write_file(dir / ".git", "gitdir: elsewhere\n");
  }
  // On an error the expectation fails here and an empty list is returned, so callers that index
  // the result must check its size first.
  std::vector<CheckRecord> run() {
    auto records = check_sync(zet(), false);
    EXPECT_TRUE(records);
    return records.value_or(std::vector<CheckRecord>{});
  }
};

// Negative hours give a time that has already passed, which stands for a retry that is due.
std::string hours_from_now(int hours) {
  return utc_time_text(std::chrono::system_clock::now() + std::chrono::hours(hours));
}

TEST(UtcTimeText, WritesWholeSecondsInUtc) {
  using std::chrono::system_clock;
  // Fractions are cut off, not rounded: 1700000000.999 seconds still ends in :20. The last case is
  // the final second of a leap day.
  const std::pair<system_clock::time_point, const char*> cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {system_clock::time_point{1700000000s + 999ms}, "2023-11-14T22:13:20Z"},
      {system_clock::time_point{951868799s}, "2000-02-29T23:59:59Z"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(utc_time_text(time), text);
  // Counted in seconds, times past the nanosecond clock's end in 2262.
  const std::pair<std::chrono::sys_seconds, const char*> far[] = {
      {std::chrono::sys_seconds{9'223'372'036s}, "2262-04-11T23:47:16Z"},
      {std::chrono::sys_seconds{9'223'372'037s}, "2262-04-11T23:47:17Z"},
      {std::chrono::sys_seconds{10'000'000'000s}, "2286-11-20T17:46:40Z"},
      {std::chrono::sys_seconds{253'402'300'800s}, "10000-01-01T00:00:00Z"},
  };
  for (const auto& [time, text] : far) EXPECT_EQ(utc_time_text(time), text);
}

TEST_F(SyncCheckTest, ReportsTheStateWithoutWorktrees) {
  const auto pass = CheckStatus::Pass;
  const auto fail = CheckStatus::Fail;
  // Expected after an enabled state without failures or a pending retry. The case with two
  // consecutive failures leaves it out, even though there is no worktree to blame.
  const CheckRecord clean{"sync:branches", pass, "all branches clean"};
  struct Case {
    std::optional<std::string> members;
    std::vector<CheckRecord> expected;
  };
  // No value means that no settings file is written. The retry time one hour back counts as no
  // backoff, so the branches are still clean. "tomorrow" is echoed as it stands, which shows that
  // the reminder time is not parsed, and "Remote-404" gets the general message because reasons are
  // compared by exact case. Recovered aborts add a warning of their own after the state record,
  // whether sync is declined or enabled.
  const std::vector<Case> cases = {
      {std::nullopt, {{"sync", CheckStatus::Warn, kUnset}}},
      {R"("state": "declined", "recovered_aborts": 2)",
       {{"sync", pass, "declined \u2014 user opted out (re-run /avel-sync-setup to override)"},
        {"sync:recovered-aborts", CheckStatus::Warn,
         "2 stale rebase state(s) auto-recovered since last enable \u2014 persistent breakage may indicate "
         "disk/permissions issue"}}},
      {R"("state": "enabled")", {{"sync", pass, "enabled; remote=-"}, clean}},
      {R"("state": "enabled", "remote_url": "git@h:a.git", "next_retry_after_ts": ")" + hours_from_now(-1) +
           "\"",
       {{"sync", pass, "enabled; remote=git@h:a.git"}, clean}},
      {R"("state": "remind-later")", {{"sync", pass, "remind-later; next prompt after (unset)"}}},
      {R"("state": "remind-later", "remind_after_ts": "tomorrow")",
       {{"sync", pass, "remind-later; next prompt after tomorrow"}}},
      {R"("state": "failing", "last_failure_reason": "user-disabled")",
       {{"sync", fail, "disabled by user (re-run /avel-sync-setup without --disable to re-enable)"}}},
      {R"("state": "failing", "last_failure_reason": "remote-404")",
       {{"sync", fail,
         "FAILING (remote-404 \u2014 repo gone or never created); run /avel-sync-setup to re-create "
         "remote"}}},
      {R"("state": "failing")",
       {{"sync", fail, "FAILING ((unknown)); re-run /avel-sync-setup if persistent"}}},
      {R"("state": "failing", "last_failure_reason": "Remote-404")",
       {{"sync", fail, "FAILING (Remote-404); re-run /avel-sync-setup if persistent"}}},
      {R"("state": "enabled", "consecutive_failures": 2, "recovered_aborts": 1)",
       {{"sync", pass, "enabled; remote=-"},
        {"sync:recovered-aborts", CheckStatus::Warn,
         "1 stale rebase state(s) auto-recovered since last enable \u2014 persistent breakage may indicate "
         "disk/permissions issue"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members.value_or("(no file)"));
    // Removing the whole home also removes the settings, which the case without a file depends on.
    stdfs::remove_all(home());
    if (c.members) write_sync(*c.members);
    EXPECT_EQ(run(), c.expected);
  }
}

TEST_F(SyncCheckTest, ReportsEachWorktreeWhileFailingOrBackingOff) {
  make_dir(home(), "agents", "alpha", true);
  // This directory has no .git, so no record may mention it.
  make_dir(home(), "agents", "plain", false);
  make_dir(home(), "projects", "beta", true);
  // Computed once, because the same text must appear in the settings and in the expected message.
  const std::string later = hours_from_now(1);
  struct Case {
    std::string members;
    CheckStatus status;
    std::string message;
  };
  // A pending retry fails the worktrees even with no failure counted. Three failures without one
  // give a warning, unless the reason is remote-404, which fails them too. Values that are not set
  // are printed as "-".
  const Case cases[] = {
      {R"("acked_ts": "ok-t", "next_retry_after_ts": ")" + later + "\"", CheckStatus::Fail,
       "last-ok=ok-t last-err=- retry-after=" + later},
      {R"("consecutive_failures": 3, "last_failure_reason": "network")", CheckStatus::Warn,
       "last-ok=- last-err=network retry-after=-"},
      {R"("consecutive_failures": 3, "last_failure_reason": "remote-404")", CheckStatus::Fail,
       "last-ok=- last-err=remote-404 retry-after=-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    write_sync(R"("state": "enabled", )" + c.members);
    // The state record passes throughout, as the trouble is reported per worktree. Agents come
    // before projects, with the prefixes a- and p- before the directory name.
    EXPECT_EQ(run(), (std::vector<CheckRecord>{{"sync", CheckStatus::Pass, "enabled; remote=-"},
                                               {"sync:agent:a-alpha", c.status, c.message},
                                               {"sync:project:p-beta", c.status, c.message}}));
  }
}

TEST_F(SyncCheckTest, KindComesFromTheListedDirectoryNotTheHomePath) {
  // The home path itself has a component named "agents". A check that searched the whole path for
  // that word would take the project beta for an agent.
  const stdfs::path agents_home = root() / "agents" / "zet";
  testing_support::set_env("ZET_HOME", agents_home.string());
  make_dir(agents_home, "projects", "beta", true);
  make_dir(agents_home, "agents", "alpha", true);
  write_sync(agents_home, R"("state": "enabled", "consecutive_failures": 1)");
  const auto records = run();
  // Stops the test before the indexing below if records are missing.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].name, "sync:agent:a-alpha");
  EXPECT_EQ(records[2].name, "sync:project:p-beta");
}

// With failures counted but nothing to list, the check may neither claim clean branches nor invent
// a worktree record.
TEST_F(SyncCheckTest, FailuresWithoutWorktreesGiveOnlyTheStateRecord) {
  write_sync(R"("state": "enabled", "consecutive_failures": 5)");
  EXPECT_EQ(run(), (std::vector<CheckRecord>{{"sync", CheckStatus::Pass, "enabled; remote=-"}}));
}

}  // namespace
}  // namespace lumo
