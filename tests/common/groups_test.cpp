/*
 * Exercises a store of named groups of ids, kept as a single JSON file in a home's root. Some
 * tests drive it through add_to_group and remove_from_group and compare what load_groups,
 * group_members or find_group gives back. Others put bytes or a special file in its place and
 * check that readers and writers both fail and leave it as it was. The last tests have threads,
 * then worker processes, update the same file at once, where a lost update shows as a missing
 * member.
 */
#include "common/groups.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/util/fs.hpp"
#include "support/run_together.hpp"
#include "support/scratch_home.hpp"
#include "support/socket_file.hpp"
#include "support/started_program.hpp"

namespace lumo {
namespace {

namespace stdfs = std::filesystem;
using testing_support::read_file;
using testing_support::ScratchHome;
using testing_support::write_file;

using Ids = std::vector<std::string>;

class GroupsTest : public ScratchHome {
 protected:
  void SetUp() override {
    ScratchHome::SetUp();
    // The base is set up first, and home_ is filled only here, so file() and root_names() are
    // meaningful only after this has run.
    home_ = zet();
  }

  stdfs::path file() const { return home_.groups_path(); }

  // Every name in the home's root, to show what a call left there.
  std::set<std::string> root_names() const {
    std::set<std::string> names;
    // Not recursive: what lies inside a subdirectory is not listed. Collecting into a set makes
    // comparisons independent of the iteration order, which the library leaves unspecified.
    for (const auto& entry : stdfs::directory_iterator(home_.root)) names.insert(entry.path().filename().string());
    return names;
  }

  Home home_;
};

bool mentions(const Error& error, const stdfs::path& path) {
  return error.message.find(fs::path_text(path)) != std::string::npos;
}

TEST_F(GroupsTest, WhatIsAddedIsLoadedBackInOrder) {
  ASSERT_TRUE(add_to_group(home_, "team", Ids{"carol", "alice"}));
  // "carol" is already a member, so only "bob" is appended and the order becomes carol, alice,
  // bob.
  ASSERT_TRUE(add_to_group(home_, "team", Ids{"bob", "carol"}));
  ASSERT_TRUE(add_to_group(home_, "ops", Ids{"dave"}));
  ASSERT_TRUE(add_to_group(home_, "Ünicode-ñame", Ids{"émile", "日本"}));

  // "Ünicode-ñame" comes last, as in byte order: its first UTF-8 byte is 0xC3, above the "t" of
  // "team" (0x74).
  const std::vector<Group> expected{
      {"ops", {"dave"}}, {"team", {"carol", "alice", "bob"}}, {"Ünicode-ñame", {"émile", "日本"}}};
  const auto loaded = load_groups(home_);
  // An ASSERT rather than an EXPECT, because dereferencing an expected that holds an error is
  // undefined; the test has to stop here instead.
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, expected) << "members in the order added, groups by name";
  // The same round trip in memory only, from groups to text and back, without the file.
  EXPECT_EQ(parse_groups(groups_text(expected)).value(), expected);
  EXPECT_EQ(group_members(home_, "team").value(), (Ids{"carol", "alice", "bob"}));
  EXPECT_EQ(find_group(home_, "ops").value(), (Group{"ops", {"dave"}}));

  // The document another agent would read.
  const auto document = nlohmann::json::parse(read_file(file()));
  // Checked with the plain JSON library, so that a mistake made alike by the store's own writer
  // and reader cannot hide.
  EXPECT_EQ(document["groups"]["team"], nlohmann::json({"carol", "alice", "bob"}));
  // The whole set is compared, so any extra name fails. The lock file is expected to remain after
  // the calls are done.
  EXPECT_EQ(root_names(), (std::set<std::string>{"lumery", "groups.json", "groups.json.lock"}))
      << "no temporary file is left";
}

TEST_F(GroupsTest, ReadingAHomeWithoutGroupsCreatesNothing) {
  const auto before = root_names();
  EXPECT_TRUE(load_groups(home_).value().empty());
  const auto missing = group_members(home_, "team");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no group named \"team\"");
  EXPECT_FALSE(find_group(home_, "team"));
  // Readers must not even leave a lock file behind, which the writers do.
  EXPECT_EQ(root_names(), before);
}

TEST_F(GroupsTest, IdsInOtherLetterCaseAreTheSamePerchAndTheSameGroup) {
  // "ALICE" repeats "alice" within one call, so duplicates are dropped inside a single list as
  // well as against stored members.
  ASSERT_TRUE(add_to_group(home_, "team", Ids{"alice", "ALICE", "Bob"}));
  const auto again = add_to_group(home_, "TEAM", Ids{"Alice", "bob", "carol"});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(again->created);
  // Only newcomers are reported: "Alice" and "bob" match stored members despite their case, which
  // leaves "carol".
  EXPECT_EQ(again->added, Ids{"carol"});
  EXPECT_EQ(again->group, (Group{"team", {"alice", "Bob", "carol"}})) << "the first spelling stays";

  const auto removed = remove_from_group(home_, "Team", Ids{"BOB"});
  ASSERT_TRUE(removed) << removed.error().message;
  // The result carries the spelling stored in the group, not the "BOB" that was asked for.
  EXPECT_EQ(removed->removed, Ids{"Bob"});
  EXPECT_EQ(group_members(home_, "tEaM").value(), (Ids{"alice", "carol"}));
  EXPECT_EQ(load_groups(home_)->size(), 1u);
}

TEST_F(GroupsTest, RemovingMembersOrTheGroup) {
  ASSERT_TRUE(add_to_group(home_, "team", Ids{"alice", "bob", "carol"}));
  ASSERT_TRUE(add_to_group(home_, "ops", Ids{"dave"}));

  // A perch that is not a member: nothing changes, and the error names it.
  const std::string before = read_file(file());
  // "bob" is a member and the other two are not, so this also shows that removal is all or
  // nothing: one stray id keeps the valid one from being removed.
  const auto stray = remove_from_group(home_, "team", Ids{"bob", "zoe", "yann"});
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error().message,
            "\"zoe\" and \"yann\" are not in the group \"team\"; nothing was removed");
  EXPECT_EQ(read_file(file()), before);
  const auto nowhere = remove_from_group(home_, "nobody", Ids{});
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message, "no group named \"nobody\"");

  // Asked for as carol, alice but reported as alice, carol, since the result follows the stored
  // order.
  const auto some = remove_from_group(home_, "team", Ids{"carol", "alice"});
  ASSERT_TRUE(some);
  EXPECT_FALSE(some->removed_group);
  EXPECT_EQ(some->removed, (Ids{"alice", "carol"})) << "in the group's order";
  EXPECT_EQ(some->group, (Group{"team", {"bob"}}));

  const auto last = remove_from_group(home_, "team", Ids{"bob"});
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->removed_group) << "a group left empty is removed";
  EXPECT_FALSE(find_group(home_, "team"));

  // An empty list of ids means the whole group, not "remove nobody".
  const auto whole = remove_from_group(home_, "OPS", Ids{});
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->removed_group);
  EXPECT_EQ(whole->removed, Ids{"dave"});
  EXPECT_TRUE(load_groups(home_).value().empty());
  EXPECT_TRUE(parse_groups(read_file(file())).value().empty()) << "the file stays, holding no group";
}

TEST_F(GroupsTest, NamesAndMembersFollowThePerchIdRule) {
  struct Case {
    const char* what;
    std::string name;
    Ids members;
  };
  // Each case has one fault. Where "alice" stands beside "b:c", a valid member does not save the
  // call: nothing of it is stored.
  const std::vector<Case> cases{
      {"name with a slash", "a/b", {"alice"}},
      {"empty name", "", {"alice"}},
      {"device name", "con.txt", {"alice"}},
      {"name with an escape", "te\x1bm", {"alice"}},
      {"name beginning with @", "@team", {"alice"}},
      {"member with a colon", "team", {"alice", "b:c"}},
      {"member ending with a dot", "team", {"bob."}},
      {"member that is not UTF-8", "team", {"\xff"}},
      {"the lumery's own name", "team", {".registry"}},
      {"no members", "team", {}},
  };
  for (const Case& c : cases) {
    const auto added = add_to_group(home_, c.name, c.members);
    EXPECT_FALSE(added) << c.what;
  }
  // One look after the loop is enough, since a file written by any of the cases would still be
  // there.
  EXPECT_FALSE(stdfs::exists(file())) << "nothing was written";
  EXPECT_FALSE(remove_from_group(home_, "team", Ids{"a/b"}));
  // A dot, a hyphen and an inner "@" are allowed; it is the leading "@" that the next line shows
  // refused.
  EXPECT_TRUE(check_group_name("team-2.b@x"));
  EXPECT_FALSE(check_group_name("@x"));
}

// Texts another agent may have written; each makes the file unusable, and a
// writer leaves it as it is rather than replacing what it cannot read.
TEST_F(GroupsTest, AMalformedFileIsAnErrorNamingItAndIsNeverOverwritten) {
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases{
      {"not JSON", "{\"groups\": {\"team\": [\"alice\""},
      {"an array", "[\"alice\"]"},
      {"groups is a list", R"({"groups": ["alice"]})"},
      {"groups is null", R"({"groups": null})"},
      {"a group is a string", R"({"groups": {"team": "alice"}})"},
      {"a member is a number", R"({"groups": {"team": ["alice", 7]}})"},
      {"a member breaks the id rule", R"({"groups": {"team": ["../x"]}})"},
      {"a member holds an escape", R"({"groups": {"team": ["a\u001bb"]}})"},
      {"a name breaks the rule", R"({"groups": {"a:b": ["alice"]}})"},
      {"a name begins with @", R"({"groups": {"@team": ["alice"]}})"},
      {"a group given twice", R"({"groups": {"team": ["alice"], "team": ["bob"]}})"},
      {"a group in two letter cases", R"({"groups": {"team": ["alice"], "Team": ["bob"]}})"},
      {"groups given twice", R"({"groups": {}, "groups": {"team": ["bob"]}})"},
      {"not UTF-8", "{\"groups\": {\"team\": [\"\xc3\x28\"]}}"},
      {"trailing text", R"({"groups": {}} {})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(file(), c.text);
    const auto loaded = load_groups(home_);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(mentions(loaded.error(), file())) << loaded.error().message;
    EXPECT_NE(loaded.error().message.find("is not usable: "), std::string::npos) << loaded.error().message;
    EXPECT_FALSE(group_members(home_, "team"));
    // The group "ops" is in none of the texts, which shows that a fault anywhere in the file
    // blocks changes to unrelated groups too.
    EXPECT_FALSE(add_to_group(home_, "ops", Ids{"carol"}));
    EXPECT_FALSE(remove_from_group(home_, "team", Ids{}));
    EXPECT_EQ(read_file(file()), c.text);
  }
}

TEST_F(GroupsTest, WhatTheReaderForgives) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<Group> expected;
  };
  // In the third text "A" and the second "a" both match the first "a", so a, b, A, a loads as a,
  // b. A group without members loads as it is, although removing the last member through the API
  // drops the group.
  const std::vector<Case> cases{
      {"an empty object", "{}", {}},
      {"other members beside groups", R"({"version": 9, "groups": {"t": ["a"]}, "x": [1]})", {{"t", {"a"}}}},
      {"a member given twice, also in other case", R"({"groups": {"t": ["a", "b", "A", "a"]}})", {{"t", {"a", "b"}}}},
      {"a group without members", R"({"groups": {"t": []}})", {{"t", {}}}},
  };
  for (const Case& c : cases) {
    write_file(file(), c.text);
    const auto loaded = load_groups(home_);
    ASSERT_TRUE(loaded) << c.what << ": " << loaded.error().message;
    EXPECT_EQ(*loaded, c.expected) << c.what;
  }
  // Nobody to send to is an error for the sender, not an empty list.
  const auto members = group_members(home_, "t");
  // Depends on the file left by the last case of the loop, whose group "t" is empty; a case added
  // after it would change what is read here.
  ASSERT_FALSE(members);
  EXPECT_EQ(members.error().message, "the group \"t\" has no members");
}

TEST_F(GroupsTest, TheFileIsReadUpToOneMebibyteAndNeverWrittenBeyond) {
  const std::string document = R"({"groups": {"team": ["alice"]}})";
  // Trailing spaces are JSON whitespace, so they alter the size and not the meaning. The document
  // has 31 bytes, so kMaxGroupsBytes - 31 spaces make the file exactly kMaxGroupsBytes long.
  write_file(file(), document + std::string(kMaxGroupsBytes - document.size(), ' '));
  EXPECT_EQ(group_members(home_, "team").value(), Ids{"alice"}) << "exactly the most is read";

  // One space more than above, so only the size can be the reason for the refusal.
  const std::string oversized = document + std::string(kMaxGroupsBytes - document.size() + 1, ' ');
  write_file(file(), oversized);
  const auto refused = load_groups(home_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(mentions(refused.error(), file())) << refused.error().message;
  EXPECT_FALSE(add_to_group(home_, "team", Ids{"bob"}));
  EXPECT_EQ(read_file(file()), oversized);

  write_file(file(), document);
  // The id alone is as long as the limit, so with the JSON around it the new text must exceed it.
  // The refusal has to come before the old file is replaced.
  const auto grown = add_to_group(home_, "team", Ids{std::string(kMaxGroupsBytes, 'b')});
  ASSERT_FALSE(grown);
  EXPECT_NE(grown.error().message.find("more than 1 MiB"), std::string::npos) << grown.error().message;
  EXPECT_EQ(read_file(file()), document);
  EXPECT_EQ(root_names(), (std::set<std::string>{"lumery", "groups.json", "groups.json.lock"}));
}

TEST_F(GroupsTest, WhatIsNotARegularFileIsRefusedUnopenedAndLeftAsItIs) {
  struct Case {
    const char* what;
    std::function<bool()> make;
    stdfs::file_type type;
  };
  const stdfs::path outside = root() / "outside.json";
  // A perfectly valid document, so that following the link would succeed; a refusal can then only
  // come from the kind of file.
  const std::string outside_text = R"({"groups": {"team": ["mallory"]}})";
  write_file(outside, outside_text);
  const std::vector<Case> cases{
      {"a link to a groups file elsewhere",
       [&] {
         std::error_code ec;
         stdfs::create_symlink(outside, file(), ec);
         return !ec;
       },
       stdfs::file_type::symlink},
      {"a named pipe", [&] { return testing_support::make_fifo(file().string()); }, stdfs::file_type::fifo},
      {"a socket", [&] { return testing_support::make_socket_file(file().string()); }, stdfs::file_type::socket},
      {"a directory", [&] { return stdfs::create_directory(file()); }, stdfs::file_type::directory},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Clears what the previous case made, as the name must be free for the next one. For a
    // symbolic link remove_all deletes the link and not its target.
    stdfs::remove_all(file(), ec);
    if (!c.make()) continue;  // not on this system
    ++made;
    // A pipe opened for reading would wait for a writer: a hang shows as the
    // test's time limit.
    const auto loaded = load_groups(home_);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(mentions(loaded.error(), file())) << loaded.error().message;
    EXPECT_FALSE(group_members(home_, "team")) << "never read through";
    EXPECT_FALSE(add_to_group(home_, "team", Ids{"bob"}));
    EXPECT_FALSE(remove_from_group(home_, "team", Ids{}));
    // symlink_status does not follow links, so a link that had been replaced by a regular file
    // would be noticed.
    EXPECT_EQ(stdfs::symlink_status(file()).type(), c.type);
    EXPECT_EQ(read_file(outside), outside_text);
  }
  // Kinds the system cannot make are skipped, so without this the test could pass having checked
  // nothing.
  EXPECT_GE(made, 1);
}

TEST_F(GroupsTest, ThreadsAddingAtOnceAllLand) {
  constexpr int kThreads = 8;
  constexpr int kAddsEach = 5;
  std::vector<std::thread> threads;
  // One slot per thread, so no two threads write the same int; the slots are read only after the
  // joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kAddsEach; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (!add_to_group(home_, "team", Ids{id})) ++failures[t];
        // A different group for each thread but the same file: a writer saving a stale copy would
        // lose other threads' groups, not just members of "team".
        if (!add_to_group(home_, "own-" + std::to_string(t), Ids{id})) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  const auto groups = load_groups(home_);
  ASSERT_TRUE(groups) << groups.error().message;
  // Eight "own-" groups and "team" make 9.
  ASSERT_EQ(groups->size(), static_cast<std::size_t>(kThreads + 1));
  const auto team = group_members(home_, "team").value();
  EXPECT_EQ(std::set<std::string>(team.begin(), team.end()).size(), static_cast<std::size_t>(kThreads * kAddsEach));
  for (const Group& group : *groups) {
    if (group.name != "team") {
      EXPECT_EQ(group.members.size(), static_cast<std::size_t>(kAddsEach)) << group.name;
    }
  }
}

// At namespace scope so that the worker and the process test share it, and the expected total
// follows when it changes.
constexpr int kAddsEach = 5;

// Adds kAddsEach members p<index>-<i> to the group "team" of the home ZET_HOME names.
LUMO_WORKER(group_adder) {
  // The worker is a separate process, so it finds the home through its environment rather than
  // through the fixture's home_.
  const auto home = enter_home();
  if (!home) {
    std::fprintf(stderr, "process %d: %s\n", index, home.error().message.c_str());
    return 1;
  }
  for (int i = 0; i < kAddsEach; ++i) {
    auto added = add_to_group(*home, "team", Ids{"p" + std::to_string(index) + "-" + std::to_string(i)});
    // Stops at the first failure. The test sees only the exit status, so the reason goes to
    // stderr.
    if (!added) {
      std::fprintf(stderr, "process %d: %s\n", index, added.error().message.c_str());
      return 1;
    }
  }
  return 0;
}

TEST_F(GroupsTest, ProcessesAddingAtOnceAllLand) {
  constexpr int kProcesses = 6;
  // The name must match the one given to LUMO_WORKER above. Each worker that added all its members
  // returns 0, hence the six zeros expected.
  const auto statuses = testing_support::run_together(kProcesses, "group_adder", {}, root());
  EXPECT_EQ(statuses, std::vector<int>(kProcesses, 0));
  const auto team = group_members(home_, "team");
  ASSERT_TRUE(team) << team.error().message;
  // 6 processes with 5 adds each give 30 distinct ids, p0-0 to p5-4; a lost update would make the
  // count smaller.
  EXPECT_EQ(team->size(), static_cast<std::size_t>(kProcesses * kAddsEach));
}

}  // namespace
}  // namespace lumo
