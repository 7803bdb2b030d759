/*
 * Checks how git is run as a child process and how its output, exit status and time limit turn
 * into a GitResult. Most tests put a small shell script in git's place, so that exact bytes,
 * failures and hangs can be produced at will; one test uses the real program where it is
 * installed. The last test covers machine_name, which takes the computer name from the environment
 * and falls back to the host name.
 */
#include "common/git.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/process.hpp"
#include "common/platform/spawn.hpp"
#include "common/text/utf8.hpp"
#include "support/platform_facts.hpp"
#include "support/program_search.hpp"
#include "support/scoped_env.hpp"
#include "support/tracked_home.hpp"

namespace lumo {
namespace {

using testing_support::ScopedEnv;
using testing_support::TrackedHome;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

class GitTest : public TrackedHome {};

// Builds the expected error for a git that started but failed; the text is its standard error as
// written.
GitError nonzero(std::string err) { return {GitError::Kind::NonZeroExit, std::move(err)}; }

TEST_F(GitTest, RunsStandInGitAndDecodesItsOutcome) {
  if (!testing_support::can_run_shell_scripts()) GTEST_SKIP() << "the stand-in git is a shell script, which cannot be started here";
  struct Case {
    const char* what;
    std::string script;
    std::vector<std::string> arguments;
    GitResult expected;
    std::string shown;  // display form of an error
  };
  // Octal 377 is a byte that is not valid UTF-8, so it comes back as U+FFFD; the expected literal
  // is split because "b" would otherwise be read as part of the hex escape. In the last row each
  // stream carries 300000 bytes, more than a pipe usually holds, so reading one to its end before
  // the other would block the script.
  const std::vector<Case> cases = {
      {"output is trimmed", "printf '  v\\n'", {}, "v", ""},
      {"inner line breaks stay", "printf '\\n one\\ntwo \\n\\n'", {}, "one\ntwo", ""},
      {"invalid bytes become U+FFFD",
       "printf 'a\\377b'",
       {},
       "a\xEF\xBF\xBD"
       "b",
       ""},
      {"standard error is ignored on success", "printf out; printf noise >&2", {}, "out", ""},
      {"arguments reach git unchanged, without a shell",
       "printf '%s|' \"$@\"",
       {"a b", "$HOME", "*", ""},
       "a b|$HOME|*||",
       ""},
      {"failure keeps standard error untrimmed",
       "printf 'x'; echo 'fatal: not a git repository' >&2; exit 128",
       {},
       std::unexpected(nonzero("fatal: not a git repository\n")),
       "git: nonzero exit: fatal: not a git repository"},
      {"death by a signal is a failure",
       "kill -9 $$",
       {},
       std::unexpected(nonzero("")),
       "git: nonzero exit: "},
      {"both pipes are read together",
       "/usr/bin/head -c 300000 /dev/zero | /usr/bin/tr '\\0' e >&2; "
       "/usr/bin/head -c 300000 /dev/zero | /usr/bin/tr '\\0' o",
       {},
       std::string(300000, 'o'),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the script of the previous case before each run.
    use_stand_in_git(c.script);
    const GitResult result = run_git(c.arguments, std::nullopt, 5s);
    EXPECT_EQ(result, c.expected);
    if (!result) {
      // The error keeps the line break that ended standard error, while its display form drops it.
      EXPECT_EQ(to_string(result.error()), c.shown);
    }
  }
}

TEST_F(GitTest, MissingGitIsSpawnFailed) {
  stdfs::create_directories(root() / "empty");
  // The search path is one empty directory, so no git can be found and the start itself fails.
  testing_support::set_env("PATH", (root() / "empty").string());
  const GitResult result = run_git({"--version"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, GitError::Kind::SpawnFailed);
  EXPECT_EQ(to_string(result.error()), "git: spawn failed (binary missing?)");
}

TEST_F(GitTest, HangingGitIsKilledAtTheDeadline) {
  if (!testing_support::can_run_shell_scripts()) GTEST_SKIP() << "the stand-in git is a shell script, which cannot be started here";
  const stdfs::path pid_file = root() / "git.pid";
  // exec puts sleep in the shell's place under the same pid, so the pid written to the file is
  // that of the process that hangs. The partial output must not turn the timeout into a success.
  use_stand_in_git("echo $$ > '" + pid_file.string() + "'; printf partial; exec /bin/sleep 30");

  const auto start = std::chrono::steady_clock::now();
  // No limit is passed, so the default, kGitTimeout, applies.
  const GitResult result = run_git({"--version"});
  const auto elapsed = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(result);
  EXPECT_EQ(to_string(result.error()), "git: timed out");
  EXPECT_GE(elapsed, kGitTimeout);
  // Far below the 30 seconds of the sleep, which shows that the call did not wait for the child to
  // finish.
  EXPECT_LT(elapsed, 3s);
  const std::string pid = testing_support::read_file(pid_file);
  // stoul throws on an empty string, so a script that wrote no pid stops the test here.
  ASSERT_FALSE(pid.empty());
  EXPECT_FALSE(platform::is_pid_alive(static_cast<std::uint32_t>(std::stoul(pid))));
}

TEST_F(GitTest, RealGitTakesInputAndReportsFailure) {
  if (!testing_support::can_run_program("git")) GTEST_SKIP() << "no git program on the search path";
  // The hash depends on the input bytes alone, so no repository is needed. It matches only if
  // "hello" and its line break arrive unchanged.
  EXPECT_EQ(run_git({"hash-object", "--stdin"}, "hello\n", 5s),
            GitResult("ce013625030ba8dba906f756967f9e9ca394464a"));

  // The scratch directory is expected to lie outside any repository, so git exits with an error.
  const GitResult outside = run_git({"-C", root().string(), "rev-parse", "--git-dir"}, std::nullopt, 5s);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind, GitError::Kind::NonZeroExit);
  EXPECT_TRUE(outside.error().detail.starts_with("fatal: ")) << outside.error().detail;
  EXPECT_TRUE(outside.error().detail.ends_with("\n"));
  EXPECT_EQ(to_string(outside.error()),
            "git: nonzero exit: " + outside.error().detail.substr(0, outside.error().detail.size() - 1));
}

TEST_F(GitTest, InputAndOutputFlowAtTheSameTime) {
  if (!testing_support::can_run_shell_scripts()) GTEST_SKIP() << "the stand-in git is a shell script, which cannot be started here";
  // More than any pipe or socket buffer holds: feeding all input before
  // reading any output would stall both sides.
  std::string input(4 * 1024 * 1024, 'i');
  // A distinct tail shows that the last bytes arrive too: 4194304 plus 3 in all.
  input += "end";
  use_stand_in_git("exec /bin/cat");
  EXPECT_EQ(run_git({}, input, 10s), GitResult(input));
  // Without input, cat must see the end of its standard input at once; otherwise it would wait
  // until the time limit.
  EXPECT_EQ(run_git({}, std::nullopt, 5s), GitResult(""));
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // The parameters are unsigned because tolower is undefined for negative char values.
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

TEST(MachineName, PrefersNonEmptyComputerNameThenHostName) {
  // The system's host name as the `hostname` program prints it.
  const auto program = platform::run_program({"hostname", {}, std::nullopt, 5000ms, false});
  ASSERT_TRUE(program && program->success);
  std::string host(utf8::trim_unicode_whitespace(program->out));
  // machine_name is expected to give this same word when the system has no host name to offer.
  if (host.empty()) host = "unknown";

  struct Case {
    std::optional<std::string> computer_name;
    std::string expected;
  };
  // A computer name is used as it stands, with its spaces. An empty one counts as unset, and both
  // of those cases give the host name.
  const Case cases[] = {
      {"box-7", "box-7"},
      {" padded ", " padded "},
      {"", host},
      {std::nullopt, host},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.computer_name.value_or("(unset)"));
    // Lasts for one round of the loop; a case without a value runs with the variable unset.
    ScopedEnv env("COMPUTERNAME", c.computer_name);
    // The host name's letter case is the system's: a `hostname` program may
    // print it in capitals (wine's prints the short name so).
    if (c.expected == host) {
      EXPECT_TRUE(equal_ignoring_case(machine_name(), c.expected)) << machine_name();
    } else {
      EXPECT_EQ(machine_name(), c.expected);
    }
  }
}

}  // namespace
}  // namespace lumo
