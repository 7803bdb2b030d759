/*
 * Checks how git's text output becomes a picture of worktrees and orphans. The first tests feed
 * fixed text to the parsers of the worktree listing, the branch names and the prune dry run. The
 * next group builds a real repository and compares the combined status, and the last replaces git
 * with a logging shell script to pin which commands run and in what order. Tests that need git or
 * shell scripts skip themselves where these cannot be run.
 */
#include "common/tracked.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "support/platform_facts.hpp"
#include "support/program_search.hpp"
#include "support/tracked_home.hpp"

namespace lumo {
namespace {

using testing_support::read_file;
using testing_support::TrackedHome;
using testing_support::write_file;
namespace stdfs = std::filesystem;

// Puts a carriage return before each line feed, so "a\n" becomes "a\r\n". The input must not
// contain CRLF already, or the carriage return would be doubled.
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

TEST(ParseWorktreeList, ReadsRecordsAlikeWithLfAndCrlf) {
  // A "worktree" line starts a record and a blank line ends it. The spaces after a-alice are
  // dropped, and the record with HEAD 4567 has no path and yields nothing. "/t/old" is overridden
  // by the "worktree" line directly after it, and the last record counts although no newline or
  // reason follows "prunable".
  const std::string listing =
      "worktree /t/seed\n"
      "bare\n"
      "\n"
      "worktree /t/agents/alice\n"
      "HEAD 0123\n"
      "branch refs/heads/a-alice  \n"
      "\n"
      "worktree /t/agents/det\n"
      "HEAD 0123\n"
      "detached\n"
      "\n"
      "worktree /t/agents/gone\n"
      "branch refs/heads/a-gone\n"
      "prunable gitdir file points to non-existent location\n"
      "\n"
      "HEAD 4567\n"
      "branch refs/heads/a-pathless\n"
      "\n"
      "worktree /t/old\n"
      "worktree /t/projects/site\n"
      "prunable";
  // The fields are path, branch, bare and prunable. A detached worktree has no branch.
  const std::vector<WorktreeEntry> expected = {
      {"/t/seed", std::nullopt, true, false},
      {"/t/agents/alice", "refs/heads/a-alice", false, false},
      {"/t/agents/det", std::nullopt, false, false},
      {"/t/agents/gone", "refs/heads/a-gone", false, true},
      {"/t/projects/site", std::nullopt, false, true},
  };
  EXPECT_EQ(parse_worktree_list(listing), expected);
  EXPECT_EQ(parse_worktree_list(crlf(listing)), expected);
  EXPECT_TRUE(parse_worktree_list("").empty());
}

TEST(ParseWorktreeBranch, NamesAgentAndProjectBranchesOnly) {
  using Parsed = std::optional<std::pair<WorktreeKind, std::string>>;
  // Only the first prefix is cut off, so "a-p-x" is the agent "p-x" and not a project. The full
  // refs/heads/ form is required, and a prefix with nothing after it names no one.
  const std::pair<const char*, Parsed> cases[] = {
      {"refs/heads/a-alice", std::pair(WorktreeKind::Agent, "alice")},
      {"refs/heads/p-site", std::pair(WorktreeKind::Project, "site")},
      {"refs/heads/a-p-x", std::pair(WorktreeKind::Agent, "p-x")},
      {"refs/heads/a-", std::nullopt},
      {"refs/heads/p-", std::nullopt},
      {"refs/heads/main", std::nullopt},
      {"refs/tags/a-alice", std::nullopt},
      {"a-alice", std::nullopt},
  };
  for (const auto& [ref, expected] : cases) EXPECT_EQ(parse_worktree_branch(ref), expected) << ref;
}

TEST(ParsePruneDryRun, TakesNamesOfRemovingLines) {
  // Leading blanks are skipped and the name ends at a colon or white space, so "dave is gone"
  // gives "dave". The match is case-sensitive, and an empty name is dropped.
  const std::string text =
      "Removing worktrees/bob: gitdir file points to non-existent location\n"
      "  Removing worktrees/carol\r\n"
      "Removing worktrees/dave is gone\n"
      "Removing worktrees/bob: again\n"
      "Removing worktrees/: empty name\n"
      "removing worktrees/lower: not this\n"
      "Would remove worktrees/eve: not this\n"
      "Removing something else\n";
  // Repeats are kept at this stage, as bob shows; tracked_status later reports such a name once.
  EXPECT_EQ(parse_prune_dry_run(text), (std::vector<std::string>{"bob", "carol", "dave", "bob"}));
}

class TrackedStatusTest : public TrackedHome {};

TEST_F(TrackedStatusTest, ReportsEveryWorktreeOfARealRepository) {
  if (!testing_support::can_run_program("git")) GTEST_SKIP() << "no git program on the search path";
  init_seed();
  add_worktree("agents", "alice", "a-alice");
  const stdfs::path bob = add_worktree("agents", "bob", "a-bob");
  // Three changed files make bob Dirty with a count of 3.
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) write_file(bob / name, "changed\n");
  // Four commits with no further changes make site Local with a count of 4.
  commit(add_worktree("projects", "site", "p-site"), 4);
  // A detached worktree has no branch to name it, so it is absent from the expected rows.
  git({"-C", add_worktree("projects", "loose", "p-loose").string(), "checkout", "--quiet", "--detach"});
  // "main" has neither the agent nor the project prefix, so this worktree is left out as well.
  git({"-C", seed().string(), "worktree", "add", "--quiet", (tracked() / "other").string(), "main"});
  // Deletes the directory behind git's back. Git still has the record, so "gone" must turn up as
  // an orphan and not as a row.
  stdfs::remove_all(add_worktree("agents", "gone", "a-gone"));

  const auto status = tracked_status(zet());
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->git_missing);
  EXPECT_TRUE(status->seed_initialized);
  ASSERT_FALSE(status->worktrees.empty());
  // The seed comes first, without a name, branch or state.
  EXPECT_EQ(status->worktrees.front(), (WorktreeRow{WorktreeKind::Seed, "", "", {}}));
  // git's listing order of linked worktrees is its own; compare them by name.
  std::vector rows(status->worktrees.begin() + 1, status->worktrees.end());
  std::ranges::sort(rows, {}, &WorktreeRow::name);
  using State = WorktreeState::Kind;
  EXPECT_EQ(rows, (std::vector<WorktreeRow>{
                      {WorktreeKind::Agent, "alice", "a-alice", {State::Clean, 0}},
                      {WorktreeKind::Agent, "bob", "a-bob", {State::Dirty, 3}},
                      {WorktreeKind::Project, "site", "p-site", {State::Local, 4}},
                  }));
  EXPECT_EQ(status->orphans, std::vector<std::string>{"gone"});
}

TEST_F(TrackedStatusTest, MissingGitHidesEverythingElse) {
  if (!testing_support::can_run_program("git")) GTEST_SKIP() << "no git program on the search path";
  init_seed();
  stdfs::create_directories(root() / "empty");
  // Points the search path at an empty directory, so no git is found. This has to come after
  // init_seed(), which needs the real one.
  testing_support::set_env("PATH", (root() / "empty").string());
  const auto status = tracked_status(zet());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->git_missing);
  // The seed does exist on disk, but without git it is reported as not initialized.
  EXPECT_FALSE(status->seed_initialized);
  EXPECT_TRUE(status->worktrees.empty());
  EXPECT_TRUE(status->orphans.empty());
}

// A stand-in git that logs each command line and answers the listing and the
// dry run with fixed text.
class TrackedCommandsTest : public TrackedHome {
 protected:
  // The script appends its arguments to the log and then matches the end of the command line.
  // Other commands print nothing and succeed. Both texts are pasted between single quotes and so
  // must not contain one; printf '%s' prints them unchanged, without adding a newline.
  void use_logging_git(const std::string& listing, const std::string& dry_run) {
    use_stand_in_git("echo \"$*\" >> '" + log().string() + "'\n" +
                     "case \"$*\" in\n"
                     "  *'worktree list --porcelain') printf '%s' '" +
                     listing +
                     "' ;;\n"
                     "  *'--dry-run --verbose') printf '%s' '" +
                     dry_run +
                     "' ;;\n"
                     "esac");
  }
  stdfs::path log() const { return root() / "git.log"; }
  // One line per git call, in the order of the calls.
  std::vector<std::string> logged() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(log()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(TrackedCommandsTest, RunsTheInspectionCommandsInOrder) {
  if (!testing_support::can_run_shell_scripts()) GTEST_SKIP() << "the stand-in git is a shell script, which cannot be started here";
  stdfs::create_directories(seed());
  write_file(seed() / "HEAD", "ref: refs/heads/main\n");
  const std::string s = seed().string();
  use_logging_git(
      "worktree " + s +
          "\nbare\n\nworktree /w/agents/bob\nbranch refs/heads/a-bob\n\n"
          "worktree /w/agents/dan\nbranch refs/heads/a-dan\nprunable\n",
      "Removing worktrees/dan: gone\nRemoving worktrees/eve: gone\nRemoving worktrees/eve: gone\n");

  const auto status = tracked_status(zet());
  ASSERT_TRUE(status);
  // The bare seed and the prunable dan get no status or rev-list call; only bob is inspected. The
  // prune dry run comes last.
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "--version",
                          "-C " + s + " worktree list --porcelain",
                          "-C /w/agents/bob status --porcelain",
                          "-C /w/agents/bob rev-list --count HEAD",
                          "-C " + s + " worktree prune --dry-run --verbose",
                      }));
  // The dry run names eve twice, but she is listed once.
  EXPECT_EQ(status->orphans, (std::vector<std::string>{"dan", "eve"}));
}

TEST_F(TrackedCommandsTest, SeedWithoutHeadRunsOnlyTheVersionCommand) {
  if (!testing_support::can_run_shell_scripts()) GTEST_SKIP() << "the stand-in git is a shell script, which cannot be started here";
  stdfs::create_directories(seed());
  // Both answers are empty because neither command should be asked for.
  use_logging_git("", "");
  const auto status = tracked_status(zet());
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->git_missing);
  EXPECT_FALSE(status->seed_initialized);
  EXPECT_TRUE(status->worktrees.empty());
  EXPECT_TRUE(status->orphans.empty());
  // Without a HEAD file in the seed the work stops once git has answered, before any listing or
  // prune.
  EXPECT_EQ(logged(), std::vector<std::string>{"--version"});
}

}  // namespace
}  // namespace lumo
