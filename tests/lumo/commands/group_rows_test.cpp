// End-to-end tests of `lumo group` through the built program: the sentences
// and JSON it prints, its exit statuses, and the groups file it leaves.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "common/platform/spawn.hpp"
#include "support/lumo_cli.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

namespace stdfs = std::filesystem;
using testing_support::Ran;
using testing_support::read_file;
using testing_support::write_file;
using namespace std::chrono_literals;

// Waits for the program to end, for at most 30 seconds. The unnamed namespace keeps it apart from
// helpers of the same name in other test files.
Ran lumo_run(std::vector<std::string> args) { return testing_support::run_lumo(std::move(args), std::nullopt, 30s); }

// Each test starts in a fresh scratch home without a groups file, so the first group it adds is
// what creates the file.
class GroupCli : public testing_support::ScratchHome {
 protected:
  stdfs::path file() const { return home() / "groups.json"; }

  // Runs `args` and expects it to succeed with exactly `out`.
  void expect_out(const std::vector<std::string>& args, const std::string& out) {
    // The second word, the subcommand, labels each failure, so args needs at least two words.
    // Standard error must be empty too: a success that prints a warning fails.
    const Ran ran = lumo_run(args);
    EXPECT_EQ(ran.status, 0) << args[1] << ": " << ran.err;
    EXPECT_EQ(ran.out, out) << args[1];
    EXPECT_EQ(ran.err, "") << args[1];
  }
};

// One long sequence in which each command works on the groups the earlier ones left, so a step
// cannot be moved or dropped without changing the sentences expected after it.
TEST_F(GroupCli, AddListAndRemoveThroughTheProgram) {
  expect_out({"group", "list"}, "no groups; make one with: lumo group add NAME PERCH...\n");
  expect_out({"group", "list", "--json"}, "{\"groups\":[]}\n");
  EXPECT_FALSE(stdfs::exists(file())) << "listing writes nothing";

  expect_out({"group", "add", "team", "alice", "bob"}, "made the group \"team\" of alice, bob\n");
  // Names match in any letter case: "Team" finds team and "BOB" finds bob, and both keep the
  // spelling they were first given. Carol is named twice but added once.
  expect_out({"group", "add", "Team", "BOB", "carol", "carol"},
             "added carol to the group \"team\", which now holds alice, bob, carol\n");
  expect_out({"group", "add", "team", "Alice"}, "the group \"team\" already holds them all: alice, bob, carol\n");
  // The "--" ends the options, so "-dash" is taken as a member. Without it a leading dash is a
  // usage error, as the "-alice" case in the next test shows.
  expect_out({"group", "add", "--", "ops", "-dash"}, "made the group \"ops\" of -dash\n");

  // Groups are listed by name, not by age: ops was made after team but comes first.
  expect_out({"group", "list"}, "ops: -dash\nteam: alice, bob, carol\n");
  expect_out({"group", "list", "TEAM"}, "team: alice, bob, carol\n");
  expect_out({"group", "list", "--json"},
             "{\"groups\":[{\"name\":\"ops\",\"members\":[\"-dash\"]},"
             "{\"name\":\"team\",\"members\":[\"alice\",\"bob\",\"carol\"]}]}\n");
  expect_out({"group", "list", "team", "--json"},
             "{\"groups\":[{\"name\":\"team\",\"members\":[\"alice\",\"bob\",\"carol\"]}]}\n");
  // Compared as parsed JSON, so spacing and key order in the file do not matter, while the order
  // of members does.
  const auto document = nlohmann::json::parse(read_file(file()));
  EXPECT_EQ(document, nlohmann::json::parse(R"({"groups": {"ops": ["-dash"], "team": ["alice", "bob", "carol"]}})"));

  // The sentence gives the stored spelling, alice, not the one typed.
  expect_out({"group", "rm", "team", "ALICE", "carol"}, "removed alice, carol from the group \"team\", which now holds bob\n");
  expect_out({"group", "rm", "team", "bob"},
             "removed bob from the group \"team\", which had no members left and is gone\n");
  // With no members named, rm removes the whole group, whatever it holds.
  expect_out({"group", "rm", "ops"}, "removed the group \"ops\" of -dash\n");
  expect_out({"group", "list", "--json"}, "{\"groups\":[]}\n");
}

TEST_F(GroupCli, UsageErrorsExitTwoAndWriteNothing) {
  // Covers missing and surplus words, unknown subcommands and options, and names that are refused,
  // among them the Windows device names "nul" and "COM1". A bad name is refused in list and rm as
  // well as in add.
  const std::vector<std::vector<std::string>> cases{
      {"group"},
      {"group", "make", "team", "alice"},
      {"group", "add"},
      {"group", "add", "team"},
      {"group", "add", "a/b", "alice"},
      {"group", "add", "@team", "alice"},
      {"group", "add", "team", "alice", "b:c"},
      {"group", "add", "team", "nul"},
      {"group", "add", "team", ".session-cache"},
      {"group", "add", "team", "bob."},
      {"group", "add", "--json", "team", "alice"},
      {"group", "rm"},
      {"group", "rm", "team", "x\\y"},
      {"group", "list", "team", "ops"},
      {"group", "list", "COM1"},
      {"group", "list", "--fast"},
      {"group", "add", "team", "-alice"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const std::string& word : args) shown += word + " ";
    const Ran ran = lumo_run(args);
    EXPECT_EQ(ran.status, 2) << shown << ran.out << ran.err;
    EXPECT_EQ(ran.out, "") << shown;
    EXPECT_TRUE(ran.err.starts_with("lumo: ")) << shown << ran.err;
    // The first newline must be the last character, so the message is exactly one line. An empty
    // text would pass this line, since npos equals 0 - 1, which is why the prefix check above is
    // needed with it.
    EXPECT_EQ(ran.err.find('\n'), ran.err.size() - 1) << shown << "one line: " << ran.err;
  }
  // Some cases pair a bad word with good ones, such as "alice" before "b:c". No file at all shows
  // that the good part was not saved first.
  EXPECT_FALSE(stdfs::exists(file()));
  const Ran typo = lumo_run({"group", "lst"});
  EXPECT_NE(typo.err.find("did you mean \"list\""), std::string::npos) << typo.err;
}

TEST_F(GroupCli, FailuresExitOneWithTheirSentence) {
  // Gives the cases something to miss: team exists without bob, and ops does not exist.
  // Well-formed commands that fail this way exit with 1, not the 2 of a usage error.
  ASSERT_EQ(lumo_run({"group", "add", "team", "alice"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases{
      {{"group", "list", "ops"}, "lumo: no group named \"ops\"\n"},
      {{"group", "list", "ops", "--json"}, "lumo: no group named \"ops\"\n"},
      {{"group", "rm", "ops"}, "lumo: no group named \"ops\"\n"},
      {{"group", "rm", "team", "bob"}, "lumo: \"bob\" is not in the group \"team\"; nothing was removed\n"},
  };
  for (const Case& c : cases) {
    const Ran ran = lumo_run(c.args);
    EXPECT_EQ(ran.status, 1) << c.err;
    EXPECT_EQ(ran.out, "") << c.err;
    EXPECT_EQ(ran.err, c.err);
  }
  // The group is as it was, so the refused removal of bob changed nothing.
  EXPECT_EQ(lumo_run({"group", "list", "--json"}).out, "{\"groups\":[{\"name\":\"team\",\"members\":[\"alice\"]}]}\n");

  // A file another agent wrote, with a terminal sequence in a group's name:
  // refused, named, and shown escaped.
  const std::string planted = "{\"groups\": {\"te\\u001b[31mam\": [\"alice\"]}}";
  write_file(file(), planted);
  // Commands that read and commands that change are both refused, even "add ops bob", which does
  // not touch the bad group.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"group", "list"}, {"group", "list", "--json"}, {"group", "add", "ops", "bob"}, {"group", "rm", "team"}}) {
    const Ran ran = lumo_run(args);
    EXPECT_EQ(ran.status, 1) << args[1] << ": " << ran.err;
    EXPECT_EQ(ran.out, "") << args[1];
    EXPECT_NE(ran.err.find(file().string()), std::string::npos) << args[1] << ": " << ran.err;
    // The doubled backslash looks for the visible characters \x1b in the message. The check after
    // it looks for the real escape byte, which must be absent.
    EXPECT_NE(ran.err.find("\"te\\x1b[31mam\" cannot name a group"), std::string::npos) << ran.err;
    EXPECT_EQ(ran.err.find('\x1b'), std::string::npos) << "no raw escape reaches the terminal";
  }
  // The refused add and rm must leave the file byte for byte as it was.
  EXPECT_EQ(read_file(file()), planted);
}

// Each program reads the groups file, adds its members and writes it back. If two did so without
// taking turns, the later write would lose the earlier one's member, and the final list would be
// too short.
TEST_F(GroupCli, ProgramsAddingAtOnceAllLand) {
  constexpr int kPrograms = 8;
  std::vector<std::future<Ran>> runs;
  for (int i = 0; i < kPrograms; ++i) {
    // The async policy gives each run its own thread. A deferred run would start only at get(),
    // one after another, and the programs would never overlap.
    runs.push_back(std::async(std::launch::async, [i] {
      return lumo_run({"group", "add", "team", "p" + std::to_string(i), "shared"});
    }));
  }
  for (auto& run : runs) {
    const Ran ran = run.get();
    EXPECT_EQ(ran.status, 0) << ran.err;
  }
  const Ran listed = lumo_run({"group", "list", "team", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const auto members = testing_support::output_json(listed)["groups"][0]["members"];
  std::set<std::string> expected{"shared"};
  for (int i = 0; i < kPrograms; ++i) expected.insert("p" + std::to_string(i));
  ASSERT_TRUE(members.is_array()) << listed.out;
  // The size is compared as well as the set, because a set hides repeats. Nine members are
  // expected, p0 to p7 and "shared"; a second "shared" would make ten here but still nine in the
  // set.
  EXPECT_EQ(members.size(), expected.size()) << listed.out;
  EXPECT_EQ(members.get<std::set<std::string>>(), expected);
}

}  // namespace
}  // namespace lumo
