/*
 * Builds a seed repository with linked worktrees and compares the records of check_tracked, with
 * and without the fix flag. Most tests drive the real git and are skipped where it cannot be run;
 * the last one puts a shell script in its place, to make the prune fail and to log the commands.
 * Checkouts that exist are graded by their changes and commits, and those that are gone are
 * reported as orphans. Fix mode then prunes the orphans, unless an entry in the seed's worktrees
 * directory is a link.
 */
#include "lumo/doctor/checks_tracked.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/tracked.hpp"
#include "support/platform_facts.hpp"
#include "support/program_search.hpp"
#include "support/tracked_home.hpp"

namespace lumo {

namespace {

using testing_support::read_file;
using testing_support::TrackedHome;
using testing_support::write_file;
namespace stdfs = std::filesystem;

class TrackedCheckTest : public TrackedHome {
 protected:
  // An error fails the expectation and yields an empty list, so tests check the size before they
  // index or sort the result.
  std::vector<CheckRecord> run(bool fix) {
    auto records = check_tracked(zet(), fix);
    EXPECT_TRUE(records);
    return records.value_or(std::vector<CheckRecord>{});
  }
  CheckRecord seed_record() const {
    return {"tracked", CheckStatus::Pass, "seed initialized at " + seed().string()};
  }
  // The warning has the same text in both modes, because orphans are reported before any pruning
  // takes place.
  static CheckRecord orphan(const std::string& name) {
    return {"tracked", CheckStatus::Warn,
            "orphan worktree at seed/worktrees/" + name + " (run --fix to prune)"};
  }
};

// Records after the first, in name-then-message order: git lists linked worktrees in an order of its own.
std::vector<CheckRecord> rest_sorted(std::vector<CheckRecord> records) {
  // The list must not be empty, since erasing the first element of an empty vector is undefined.
  // The first record is dropped because its place is fixed and callers compare it separately.
  records.erase(records.begin());
  std::ranges::sort(records, [](const CheckRecord& a, const CheckRecord& b) {
    return std::tie(a.name, a.message) < std::tie(b.name, b.message);
  });
  return records;
}

TEST_F(TrackedCheckTest, GradesEachWorktreeState) {
  if (!testing_support::can_run_program("git")) GTEST_SKIP() << "no git program on the search path";
  init_seed();
  const stdfs::path bob = add_worktree("agents", "bob", "a-bob");
  // The files are written but neither staged nor committed, and each one adds to the modified
  // count.
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) write_file(bob / name, "changed\n");
  // Four commits with nothing left uncommitted give "4 local", while the worktree without commits
  // of its own is simply "clean".
  commit(add_worktree("projects", "site", "p-site"), 4);
  add_worktree("projects", "one", "p-one");

  const auto records = run(false);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0], seed_record());
  EXPECT_EQ(rest_sorted(records),
            (std::vector<CheckRecord>{
                {"tracked:agent:bob", CheckStatus::Warn, "bob \u2192 a-bob \u2192 dirty (3 modified)"},
                {"tracked:project:one", CheckStatus::Pass, "one \u2192 p-one \u2192 clean"},
                {"tracked:project:site", CheckStatus::Pass, "site \u2192 p-site \u2192 4 local"},
            }));
}

TEST_F(TrackedCheckTest, FollowsAnAgentWithItsHistory) {
  if (!testing_support::can_run_program("git")) GTEST_SKIP() << "no git program on the search path";
  init_seed();
  const stdfs::path alice = add_worktree("agents", "alice", "a-alice");
  write_file(
      alice / "info.json",
      R"({"agent_id": "alice", "last_started": "2026-01-02T03:04:05Z", "last_machine_name": "box-1"})");
  // The file is staged so that the commit takes it in; left out, it would make the worktree dirty
  // and hide the "1 local" state.
  git({"-C", alice.string(), "add", "info.json"});
  commit(alice, 1);

  // The detail records must directly follow their agent, so the list is compared unsorted. With
  // one worktree, git's own order cannot disturb it. The file has no last project, which is shown
  // as "-".
  EXPECT_EQ(run(false), (std::vector<CheckRecord>{
                            seed_record(),
                            {"tracked:agent:alice", CheckStatus::Pass, "alice \u2192 a-alice \u2192 1 local"},
                            {"tracked", CheckStatus::Pass,
                             "  last_started=2026-01-02T03:04:05Z, last_machine=box-1, last_project=-"},
                            {"tracked", CheckStatus::Pass, "  path=" + (alice / "info.json").string()},
                        }));
}

TEST_F(TrackedCheckTest, ReportsOrphansAndPrunesThemInFixMode) {
  if (!testing_support::can_run_program("git")) GTEST_SKIP() << "no git program on the search path";
  init_seed();
  // Deleting the checkout by hand leaves its entry in the seed behind, which is what makes it an
  // orphan.
  stdfs::remove_all(add_worktree("agents", "gone1", "a-gone1"));
  stdfs::remove_all(add_worktree("projects", "gone2", "p-gone2"));
  const std::vector<CheckRecord> orphans{orphan("gone1"), orphan("gone2")};

  auto looked = run(false);
  ASSERT_EQ(looked.size(), 3u);
  EXPECT_EQ(looked[0], seed_record());
  EXPECT_EQ(rest_sorted(looked), orphans);

  auto fixed = run(true);
  ASSERT_EQ(fixed.size(), 4u);
  // The prune result comes last, so it is checked and removed before the remaining records are
  // sorted.
  EXPECT_EQ(fixed.back(), (CheckRecord{"tracked", CheckStatus::Pass, "pruned 2 orphan worktree(s)"}));
  fixed.pop_back();
  EXPECT_EQ(rest_sorted(fixed), orphans);

  // A second fix run finds nothing more to prune and adds no prune record, so repeating it is
  // harmless.
  EXPECT_EQ(run(true), std::vector<CheckRecord>{seed_record()});
  EXPECT_FALSE(stdfs::exists(seed() / "worktrees" / "gone1"));
}

TEST_F(TrackedCheckTest, NoPruneWhileAnAdministrativeEntryIsALink) {
  if (!testing_support::can_run_program("git")) GTEST_SKIP() << "no git program on the search path";
  if (!testing_support::can_create_symlinks(root())) GTEST_SKIP() << "symbolic links cannot be made here";
  init_seed();
  stdfs::remove_all(add_worktree("agents", "gone1", "a-gone1"));
  const stdfs::path elsewhere = root() / "elsewhere";
  stdfs::create_directories(elsewhere);
  // The entry behind the link names a checkout that does not exist, so to git it looks like one
  // more orphan. Pruning it could reach through the link into a directory outside the seed.
  write_file(elsewhere / "gitdir", (elsewhere / "missing" / ".git").string() + "\n");
  write_file(elsewhere / "keep.txt", "precious");
  stdfs::create_directory_symlink(elsewhere, seed() / "worktrees" / "evil");

  const auto fixed = run(true);
  ASSERT_FALSE(fixed.empty());
  EXPECT_EQ(fixed.back(), (CheckRecord{"tracked", CheckStatus::Warn,
                                       "not pruned: seed/worktrees/evil is not a real directory"}));
  EXPECT_EQ(read_file(elsewhere / "keep.txt"), "precious");
  // One linked entry blocks the whole prune, so the ordinary orphan stays as well.
  EXPECT_TRUE(stdfs::exists(seed() / "worktrees" / "gone1"));
}

TEST_F(TrackedCheckTest, GitMissingIsTheOnlyRecord) {
  if (!testing_support::can_run_program("git")) GTEST_SKIP() << "no git program on the search path";
  // The seed needs git, so it has to be made before the search path is replaced. Being
  // initialized, it also shows that the missing program is reported ahead of any seed state.
  init_seed();
  stdfs::create_directories(root() / "empty");
  testing_support::set_env("PATH", (root() / "empty").string());
  EXPECT_EQ(run(true), (std::vector<CheckRecord>{
                           {"tracked", CheckStatus::Fail,
                            "git missing -- tracked-dir not versioned (commune/signoff still functional)"}}));
}

TEST_F(TrackedCheckTest, SeedWithoutHeadIsNotYetInitialized) {
  if (!testing_support::can_run_program("git")) GTEST_SKIP() << "no git program on the search path";
  // The directory exists but has no HEAD file, so existence alone does not count as initialized.
  // Fix mode must give this same passing record.
  stdfs::create_directories(seed());
  EXPECT_EQ(run(true),
            (std::vector<CheckRecord>{{"tracked", CheckStatus::Pass,
                                       "not yet initialized (will auto-init on first commune/signoff)"}}));
}

// A stand-in git whose listing holds `listing` and whose prune fails; it logs each command line.
TEST_F(TrackedCheckTest, PrunesOnlyInFixModeAndOnlyWithOrphans) {
  if (!testing_support::can_run_shell_scripts()) GTEST_SKIP() << "the stand-in git is a shell script, which cannot be started here";
  stdfs::create_directories(seed());
  // A HEAD file is enough for the check to treat the seed as initialized and go on to list its
  // worktrees.
  write_file(seed() / "HEAD", "ref: refs/heads/main\n");
  const stdfs::path log = root() / "git.log";
  const std::string prune_line = "-C " + seed().string() + " worktree prune --expire=now";
  // One entry in git's porcelain format; the "prunable" line marks it as an orphan. It has no
  // entry for the seed itself, and the expected records hold no seed record either.
  const std::string gone = "worktree /w/agents/gone\nbranch refs/heads/a-gone\nprunable gitdir gone\n";
  struct Case {
    bool fix;
    std::string listing;
    std::vector<CheckRecord> expected;
    // Whether the prune command must appear in the log, which the records alone could not show
    // when the prune is wrongly started or left out.
    bool pruned;
  };
  const Case cases[] = {
      {false, gone, {orphan("gone")}, false},
      {true,
       gone,
       {orphan("gone"), {"tracked", CheckStatus::Warn, "prune failed: git: nonzero exit: fatal: locked"}},
       true},
      {true, "", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fix);
    // The script appends to the log, so a prune from an earlier case would otherwise be found
    // again.
    stdfs::remove(log);
    // The listing and the log path are placed in single quotes in the script, so neither may
    // contain one. Commands other than the list and the prune are logged and succeed without
    // output. The prune writes to standard error and exits with 1, and both facts appear in the
    // expected warning.
    use_stand_in_git("echo \"$*\" >> '" + log.string() +
                     "'\ncase \"$*\" in\n"
                     "  *'list --porcelain') printf '%s' '" +
                     c.listing +
                     "' ;;\n"
                     "  *'--expire=now') echo 'fatal: locked' >&2; exit 1 ;;\nesac");
    EXPECT_EQ(run(c.fix), c.expected);
    EXPECT_EQ(read_file(log).find(prune_line) != std::string::npos, c.pruned);
  }
}

}  // namespace
}  // namespace lumo
