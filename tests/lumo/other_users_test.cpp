// The home belongs to one user: what lumo makes there is private to that
// user, the doctor says when it is not, and a perch takes mail only from
// processes of the same user.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include "common/platform/spawn.hpp"
#include "common/registry.hpp"
#include "support/lumo_cli.hpp"
#include "support/platform_facts.hpp"
#include "support/program_search.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_home.hpp"
#include "support/spool_rows.hpp"

namespace lumo {
namespace {

namespace stdfs = std::filesystem;
using testing_support::LiveChild;
using testing_support::Ran;
using testing_support::run_lumo;
using namespace std::chrono_literals;

// Kept as text because it is joined into command arguments and expected output: as both user and
// group for setpriv in as_other_user, and as the owner given to chown and looked for in the
// installer's error.
constexpr auto kOtherUser = "65534";  // nobody

// Gives the tests below a freshly initialised home and a way to act as a second user. The process
// running the tests has to be allowed to change its user for that, so tests that need it probe
// first and skip when the probe gives nothing.
class OtherUsers : public testing_support::ScratchHome {
 protected:
  // The base class goes first, so init already runs against the scratch home. A failed assertion
  // here is fatal, and googletest then leaves out the test body.
  void SetUp() override {
    ScratchHome::SetUp();
    ASSERT_EQ(run_lumo({"init"}).status, 0);
  }

  // Runs `bash -c script` as another user; none when this process may not.
  static std::optional<platform::RunOutput> as_other_user(const std::string& script) {
    if (!testing_support::can_run_program("setpriv") || !testing_support::can_run_program("bash")) return std::nullopt;
    // The script travels as one argument, so no shell quoting is applied to it on the way.
    // Clearing the supplementary groups matters: otherwise the child would keep the groups of the
    // process that started it and not be a plain outsider.
    platform::RunRequest request{"setpriv",
                                 {std::string("--reuid=") + kOtherUser, std::string("--regid=") + kOtherUser,
                                  "--clear-groups", "bash", "-c", script},
                                 std::nullopt,
                                 10s,
                                 true};
    auto ran = platform::run_program(request);
    // A script that exits non-zero gives the same empty result as a setpriv that was refused.
    // Callers therefore run "true" first; after that succeeds, an empty result points at the
    // script itself.
    if (!ran || !ran->success) return std::nullopt;
    return *ran;
  }

  // As a member it is constructed before SetUp runs, so the init there also sees no LUMO in the
  // environment.
  testing_support::ScopedEnv no_lumo_{"LUMO", std::nullopt};
};

// Looks at the path itself without following a symbolic link. One bit for group or others is
// enough: 0640 masked with 0077 leaves 0040, so true, while 0600 leaves nothing. A missing path
// has unknown permissions, which count as open, so callers check that it exists first.
bool open_to_others(const stdfs::path& path) {
  const auto perms = stdfs::symlink_status(path).permissions();
  return (perms & (stdfs::perms::group_all | stdfs::perms::others_all)) != stdfs::perms::none;
}

// The commands at the start exist to bring about the files listed in the loop; dropping one can
// make the existence assertion fail before any permission is looked at.
TEST_F(OtherUsers, TheHomeAndWhatLumoWritesInItArePrivateAndTheDoctorSaysWhenNot) {
  if (!testing_support::files_have_permission_bits()) GTEST_SKIP() << "access lists of Windows files are not read by these checks";
  LiveChild agent;
  ASSERT_EQ(run_lumo({"join", "alice", "--pid", std::to_string(agent.pid())}).status, 0);
  ASSERT_EQ(run_lumo({"send", "--from", "bob", "alice", "for alice"}).status, 0);
  ASSERT_EQ(run_lumo({"group", "add", "team", "alice"}).status, 0);
  ASSERT_EQ(run_lumo({"group", "add", "team", "bob"}).status, 0);
  // The test starts no server at this address, yet the send to bob@there below must still exit 0
  // and the link's outbox must be there afterwards.
  ASSERT_EQ(run_lumo({"link", "--server", "nats://127.0.0.1:1", "--name", "here"}).status, 0);
  ASSERT_EQ(run_lumo({"send", "--from", "alice", "bob@there", "for bob, elsewhere"}).status, 0);
  const stdfs::path perch = lumery() / "alice";
  for (const stdfs::path& path : {home(), lumery(), perch, perch / "info.json", perch / "spool.db",
                                  lumery() / ".registry", home() / "groups.json", home() / "groups.json.lock",
                                  home() / "link", home() / "link" / "settings.json", home() / "link" / "outbox.db"}) {
    SCOPED_TRACE(path.string());
    ASSERT_TRUE(stdfs::exists(path));
    EXPECT_FALSE(open_to_others(path));
  }
  // Runs the doctor anew on each call, so it reflects permissions changed in between. Status and
  // detail are joined into one string to be compared together, and a report without the row yields
  // a text that matches neither expectation.
  const auto privacy = [] {
    const auto checks = testing_support::output_json(run_lumo({"doctor", "--json"}));
    for (const auto& check : checks.value("checks", nlohmann::json::array())) {
      if (check.value("name", "") == "privacy") return check.value("status", "") + ": " + check.value("detail", "");
    }
    return std::string("no privacy row");
  };
  EXPECT_EQ(privacy(), "pass: the home and its spools are private to their user");
  // Bits are added, so the owner's access stays: 0700 becomes 0750 here, and 0600 becomes 0604 for
  // the spool below. One change concerns the group and the other one others, and the warning must
  // name both places.
  stdfs::permissions(home(), stdfs::perms::group_read | stdfs::perms::group_exec, stdfs::perm_options::add);
  stdfs::permissions(perch / "spool.db", stdfs::perms::others_read, stdfs::perm_options::add);
  EXPECT_EQ(privacy(),
            "warn: the home and the spool of \"alice\" may be used by other users: run chmod -R go-rwx on the home");
}

TEST_F(OtherUsers, APerchTakesNoMailFromAnotherUsersProcess) {
  if (!testing_support::can_run_shell_scripts()) GTEST_SKIP() << "needs setpriv and bash to act as another user (Linux)";
  if (!as_other_user("true")) GTEST_SKIP() << "cannot run a program as another user here (needs root and setpriv)";
  LiveChild agent;
  ASSERT_EQ(run_lumo({"join", "alice", "--pid", std::to_string(agent.pid())}).status, 0);
  // The command blocks while it waits for mail, so it runs on its own thread while this one plays
  // the intruder. If an assertion returns early, the future's destructor still waits for that
  // thread to end.
  auto waiting = std::async(std::launch::async, [] { return run_lumo({"inbox", "alice", "--wait", "3", "--json"}); });
  std::optional<std::string> address;
  // Polls until the registry holds an address for alice, for 500 tries with 10 ms between them, so
  // about five seconds before the assertion below gives up.
  for (int i = 0; i < 500 && !address; ++i) {
    address = registered_address("alice", lumery());
    if (!address) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(address);
  // Taking the text after the last colon works even when the host part holds colons itself.
  const std::string port = address->substr(address->rfind(':') + 1);
  // A frame naming bob as its sender, written by another user's process.
  const std::string payload = "__REPLY_TO__:bob\nplanted\n";
  char length[32];
  // Writes the length as four bytes, high byte first, in escapes that bash's printf decodes. The
  // payload is 25 bytes, so the text ends in \x19. One byte carries the whole length, so the
  // payload must stay under 256 bytes, and its copy in the script must match it.
  std::snprintf(length, sizeof length, "\\x00\\x00\\x00\\x%02x", static_cast<unsigned>(payload.size()));
  // The receiver may refuse and close before the frame is written: the
  // connection must be made, the write may fail (no SIGPIPE death then).
  const std::string script = "trap '' PIPE; exec 3<>/dev/tcp/127.0.0.1/" + port + " || exit 1; printf '" + length +
                             "__REPLY_TO__:bob\\nplanted\\n' >&3 2>/dev/null; sleep 1; exit 0";
  // True here means that the connection was made, not that the frame arrived. The sleep in the
  // script holds the descriptor open for a further second after the write.
  ASSERT_TRUE(as_other_user(script)) << script;

  // Blocks until the waiting inbox ends, so its output is complete and the spool is read after the
  // receiver has finished.
  const Ran read = waiting.get();
  EXPECT_EQ(read.out, "[]\n");
  EXPECT_NE(read.err.find("refused 1 connection from another user's process"), std::string::npos) << read.err;
  // Empty output alone would not show that the frame was dropped; it must not have been stored for
  // a later read either.
  EXPECT_TRUE(testing_support::spool_bodies(lumery() / "alice").empty());
}

// Runs `program args` through the system's programs; true when it exited 0.
bool ran_ok(const std::string& program, const std::vector<std::string>& args) {
  const auto ran = platform::run_program({program, args, std::nullopt, 10s, true});
  return ran && ran->success;
}

// An install into another user's settings file, group-writable and in a
// directory the installer's group may write, keeps the file's owner or
// leaves the file as it was and says why: the installer never becomes the
// owner of the host's settings of another user.
TEST_F(OtherUsers, AnInstallNeverMakesItselfTheOwnerOfAnotherUsersSettings) {
  if (!testing_support::can_run_shell_scripts() || !testing_support::can_run_program("chown")) {
    GTEST_SKIP() << "needs setpriv, chown and bash to act as other users (Linux)";
  }
  if (!as_other_user("true")) GTEST_SKIP() << "cannot run a program as another user here (needs root and setpriv)";
  // The scratch root is private; the installer must reach the shared directory.
  stdfs::permissions(root(), stdfs::perms::owner_all | stdfs::perms::group_exec | stdfs::perms::others_exec);
  const stdfs::path shared = root() / "shared";
  const stdfs::path config = shared / ".claude";
  stdfs::create_directories(config);
  const std::string hooks_text = "{\"model\": \"kept\"}\n";
  const std::string servers_text = "{\"mcpServers\": {}}\n";
  testing_support::write_file(config / "settings.json", hooks_text);
  testing_support::write_file(config / ".claude.json", servers_text);
  // Runs after the files are written, since they start out owned by the test's own user. Group
  // 4242 is the one the installer runs with, so modes 0775 and 0664 let it write the files and
  // create or rename entries beside them, though it owns none of them.
  for (const stdfs::path& path : {shared, config, config / "settings.json", config / ".claude.json"}) {
    ASSERT_TRUE(ran_ok("chown", {std::string(kOtherUser) + ":4242", path.string()})) << path;
    ASSERT_TRUE(ran_ok("chmod", {stdfs::is_directory(path) ? "0775" : "0664", path.string()})) << path;
  }
  const auto owner_of = [](const stdfs::path& path) {
    // Prints owner, group and octal mode, as in "65534:4242 664" and a line feed. The fallback "?"
    // can equal no expected value, so a stat that could not run fails the comparison.
    const auto ran = platform::run_program({"stat", {"-c", "%u:%g %a", path.string()}, std::nullopt, 10s, true});
    return ran ? ran->out : std::string("?");
  };
  const std::string owner = std::string(kOtherUser) + ":4242 664\n";
  ASSERT_EQ(owner_of(config / "settings.json"), owner);

  for (const std::vector<std::string>& install : {std::vector<std::string>{"hook", "install", "--user"},
                                                  std::vector<std::string>{"mcp", "install", "--user"}}) {
    SCOPED_TRACE(install[0]);
    // User 4243 is neither root nor the owner, so the system will not let it give a new file to
    // user 65534. Replacing the settings with a file of its own would thus change their owner,
    // which is what the checks below rule out.
    std::vector<std::string> args = {"--reuid=4243", "--regid=4242", "--clear-groups", "env",
                                     "CLAUDE_CONFIG_DIR=" + config.string(), "HOME=" + shared.string(),
                                     "ZET_HOME=" + (shared / "zet").string(), LUMO_BINARY};
    args.insert(args.end(), install.begin(), install.end());
    const auto ran = platform::run_program({"setpriv", args, std::nullopt, 20s, true});
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->exit_code, 1) << ran->out << ran->err;
    EXPECT_NE(ran->err.find("keeping its owner (user " + std::string(kOtherUser) + ", group 4242)"), std::string::npos)
        << ran->err;
    EXPECT_NE(ran->err.find("left unchanged"), std::string::npos) << ran->err;
    // A refused install must not also report success on standard output.
    EXPECT_EQ(ran->out.find("added"), std::string::npos) << ran->out;
  }
  EXPECT_EQ(owner_of(config / "settings.json"), owner);
  EXPECT_EQ(owner_of(config / ".claude.json"), owner);
  EXPECT_EQ(testing_support::read_file(config / "settings.json"), hooks_text);
  EXPECT_EQ(testing_support::read_file(config / ".claude.json"), servers_text);
  std::vector<std::string> left;
  for (const auto& entry : stdfs::directory_iterator(config)) left.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared with
  // the two files that were there at the start.
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{".claude.json", "settings.json"})) << "a temporary file was left";
}

}  // namespace
}  // namespace lumo
