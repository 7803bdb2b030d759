#include "lumo/doctor/checks_perches.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/check_records.hpp"
#include "support/lumo_cli.hpp"
#include "support/platform_facts.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

using testing_support::only_record;

using testing_support::info_json_text;
using testing_support::LiveChild;
using testing_support::pass_record;
using testing_support::reaped_pid;
using testing_support::sorted;
using testing_support::warn_record;
using testing_support::write_file;
namespace stdfs = std::filesystem;

struct Case {
  std::string what;
  std::function<void()> build;
  std::vector<CheckRecord> expected;
};

class PerchChecksTest : public testing_support::ScratchHome {
 protected:
  // Runs `check` over a fresh lumery built by each case.
  template <class Check>
  void run_table(const std::vector<Case>& cases, Check check) {
    for (const Case& c : cases) {
      stdfs::remove_all(lumery());
      stdfs::create_directories(lumery());
      c.build();
      const CheckRecords got = check();
      ASSERT_TRUE(got.has_value()) << c.what;
      EXPECT_EQ(sorted(*got), sorted(c.expected)) << c.what;
    }
  }

  stdfs::path perch_with_pids(const std::string& id, std::uint32_t pid, std::uint32_t parent_pid) {
    const stdfs::path dir = make_perch(id, "live", pid, true);
    write_file(dir / "info.json", info_json_text(id, "live", pid, parent_pid));
    return dir;
  }

  LiveChild live;
  const std::uint32_t dead = reaped_pid();
};

// --- stale perches ---------------------------------------------------------

TEST_F(PerchChecksTest, StalePerchesNeedReadyFileAndBothPidsDead) {
  const auto stale = [](std::string id) {
    return warn_record("perch:" + id, "stale (pid + parent_pid dead)");
  };
  run_table(
      {
          {"empty lumery", [] {}, {pass_record("stale perches", "0 active, 0 stale")}},
          {"no ready file",
           [&] { make_perch("quiet", "live", dead, false); },
           {pass_record("stale perches", "0 active, 0 stale")}},
          {"live pid",
           [&] { make_perch("busy", "live", live.pid(), true); },
           {pass_record("stale perches", "1 active, 0 stale")}},
          {"dead pid, live parent",
           [&] { perch_with_pids("child", dead, live.pid()); },
           {pass_record("stale perches", "1 active, 0 stale")}},
          {"both dead", [&] { perch_with_pids("gone", dead, dead); }, {stale("gone")}},
          {"ready without record",
           [&] {
             stdfs::create_directories(lumery() / "bare");
             write_file(lumery() / "bare" / "ready", "");
           },
           {stale("bare")}},
          {"text pid", [&] { make_perch("texty", "live", std::nullopt, true); }, {stale("texty")}},
          {"nested perch under its own name",
           [&] { make_perch("team-w1", "working", dead, true, "team"); },
           {stale("team-w1")}},
          {"no summary beside stale rows",
           [&] {
             make_perch("busy", "live", live.pid(), true);
             make_perch("gone", "live", dead, true);
             make_perch("team-avel", "avel", dead, true, "busy");
           },
           {stale("gone"), stale("team-avel")}},
      },
      [this] { return check_stale_perches(zet(), false); });
}

TEST_F(PerchChecksTest, StalePerchFixRemovesOnlyTheReadyFile) {
  const stdfs::path busy = make_perch("busy", "live", live.pid(), true);
  const stdfs::path gone = make_perch("gone", "live", dead, true);
  const stdfs::path nested = make_perch("busy-avel", "avel", dead, true, "busy");

  auto report = check_stale_perches(zet(), false);
  ASSERT_TRUE(report);
  EXPECT_EQ(sorted(*report), sorted({warn_record("perch:gone", "stale (pid + parent_pid dead)"),
                                     warn_record("perch:busy-avel", "stale (pid + parent_pid dead)")}));
  EXPECT_TRUE(stdfs::exists(gone / "ready") && stdfs::exists(nested / "ready"));

  auto fixed = check_stale_perches(zet(), true);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(sorted(*fixed), sorted({warn_record("perch:gone", "stale -- removed ready file"),
                                    warn_record("perch:busy-avel", "stale -- removed ready file")}));
  for (const stdfs::path& dir : {gone, nested}) {
    EXPECT_FALSE(stdfs::exists(dir / "ready")) << dir;
    EXPECT_TRUE(stdfs::exists(dir / "info.json")) << dir;
  }
  EXPECT_TRUE(stdfs::exists(busy / "ready"));

  auto after = check_stale_perches(zet(), false);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, std::vector{pass_record("stale perches", "1 active, 0 stale")});
}

// --- orphan avels ----------------------------------------------------------

TEST_F(PerchChecksTest, OrphanAvelsNeedANestedAvelUnderSelfWithoutRecord) {
  const auto all_present = pass_record("orphan avels", "all avel perches have a present parent Self");
  run_table(
      {
          {"empty lumery", [] {}, {all_present}},
          {"Self without record",
           [&] { make_perch("team-avel", "avel", dead, false, "team"); },
           {warn_record("perch:team-avel", "orphan avel team-avel under missing parent team")}},
          {"Self with record",
           [&] {
             make_perch("team", "live", dead, false);
             make_perch("team-avel", "avel", dead, false, "team");
           },
           {all_present}},
          {"Self record that does not parse",
           [&] {
             make_perch("team-avel", "avel", dead, false, "team");
             write_file(lumery() / "team" / "info.json", "{not json");
           },
           {all_present}},
          {"flat -avel perch", [&] { make_perch("solo-avel", "avel", dead, false); }, {all_present}},
          {"nested non-avel perch",
           [&] { make_perch("team-w2", "working", dead, false, "team"); },
           {all_present}},
          {"avel without its own record",
           [&] { stdfs::create_directories(lumery() / "team" / "nested" / "team-avel"); },
           {all_present}},
      },
      [this] { return check_orphan_avels(zet(), false); });
}

// --- offline perches -------------------------------------------------------

TEST_F(PerchChecksTest, OfflinePerchesAreDeadSelfAndAvelPerches) {
  const auto offline = [](std::string id, std::string label) {
    return warn_record("perch:" + id, "OFFLINE " + label + " perch (persists per D-05)");
  };
  run_table(
      {
          {"empty lumery", [] {}, {}},
          {"dead live and listener perches",
           [&] {
             make_perch("one", "live", dead, true);
             make_perch("two", "listener", live.pid(), false);
           },
           {offline("one", "self"), offline("two", "self")}},
          {"dead avel perch",
           [&] { make_perch("team-avel", "avel", dead, false, "team"); },
           {offline("team-avel", "avel")}},
          {"other states",
           [&] {
             for (const char* state : {"working", "capsule", "spine", "touch"}) {
               make_perch(std::string("p-") + state, state, dead, false);
             }
           },
           {}},
          {"live perches",
           [&] {
             make_perch("running", "live", live.pid(), true);
             make_perch("texty", "avel", std::nullopt, true);
           },
           {}},
          {"text pid without ready",
           [&] { make_perch("texty", "live", std::nullopt, false); },
           {offline("texty", "self")}},
          {"dead workers",
           [&] {
             make_perch("team-w1", "live", dead, false);
             make_perch("team-w2", "avel", dead, false, "team");
           },
           {}},
      },
      [this] { return check_offline_perches(zet(), false); });
}

// --- duplicate perches -----------------------------------------------------

const std::string kLeftover = "stale-leftover: flat duplicate of nested perch (hint: rm -rf)";

TEST_F(PerchChecksTest, DuplicatePerchesReportTheFlatCopyOfANestedId) {
  const auto none = pass_record("duplicate perches", "no flat+nested duplicates detected");
  run_table(
      {
          {"empty lumery", [] {}, {none}},
          {"dead flat copy",
           [&] {
             make_perch("alpha", "live", dead, true);
             make_perch("alpha", "avel", dead, false, "team");
           },
           {warn_record("perch:alpha", kLeftover + " (pid dead \u2014 pass --fix to auto-clean)")}},
          {"live flat copy",
           [&] {
             make_perch("alpha", "live", live.pid(), true);
             make_perch("alpha", "avel", dead, false, "team");
           },
           {warn_record("perch:alpha", kLeftover + " (pid alive \u2014 manual cleanup pending death)")}},
          {"nested under two parents only",
           [&] {
             make_perch("alpha", "avel", dead, false, "team");
             make_perch("alpha", "avel", dead, false, "crew");
           },
           {none}},
          {"flat copy without record",
           [&] {
             stdfs::create_directories(lumery() / "alpha");
             make_perch("alpha", "avel", dead, false, "team");
           },
           {none}},
      },
      [this] { return check_duplicate_perches(zet(), false); });
}

TEST_F(PerchChecksTest, DuplicateFixRemovesOnlyADeadFlatCopy) {
  struct FixCase {
    std::string name;
    std::uint32_t pid;
    std::uint32_t parent_pid;
    std::string message;
    bool flat_remains;
  };
  const std::vector<FixCase> cases{
      {"dead", dead, dead, kLeftover + " (auto-cleaned)", false},
      {"live pid", live.pid(), dead, kLeftover, true},
      // the stale check counts this copy active, so it holds undelivered work
      {"dead pid, live parent", dead, live.pid(), kLeftover, true},
  };
  for (const FixCase& c : cases) {
    stdfs::remove_all(lumery());
    const stdfs::path flat = perch_with_pids("alpha", c.pid, c.parent_pid);
    const stdfs::path nested = make_perch("alpha", "avel", dead, false, "team");
    auto got = check_duplicate_perches(zet(), true);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::vector{warn_record("perch:alpha", c.message)}) << c.name;
    EXPECT_EQ(stdfs::exists(flat), c.flat_remains) << c.name;
    EXPECT_TRUE(stdfs::exists(nested / "info.json")) << c.name;
  }
}

// Directories that another system would not keep as the perches they look
// like: names the id rule refuses, and names beside each other that differ
// only in letter case. Each is reported, by the name as it stands, and none
// is removed, also with `fix`.
TEST_F(PerchChecksTest, DuplicatePerchesReportNamesOtherSystemsWouldChange) {
  const auto none = pass_record("duplicate perches", "no flat+nested duplicates detected");
  const auto not_an_id = [](std::string name, std::string reason) {
    return warn_record("perch:" + name, "not a perch id: " + reason);
  };
  const auto differs = [](std::string name, std::string from) {
    return warn_record("perch:" + name,
                       "differs only in letter case from \"" + from +
                           "\": where case is ignored (Windows, macOS) both are one directory, "
                           "and such ids name one perch");
  };
  std::vector<Case> cases{
      {"the same letters in other case, apart",
       [&] {
         make_perch("alice", "live", dead, false);
         make_perch("Alice-avel", "avel", dead, false, "alice");
         make_perch("\u00e9cole", "live", dead, false);
         make_perch("Ecole", "live", dead, false);
         make_perch("stra\u00dfe", "live", dead, false);
         make_perch("STRASSE", "live", dead, false);
       },
       {none}},
      {"a directory the registry's name",
       [&] {
         stdfs::create_directories(lumery() / ".registry");
         write_file(lumery() / ".session-cache", "");
       },
       {not_an_id(".registry", std::string(check_perch_id(".registry").error().message))}},
  };
  if (testing_support::names_are_case_sensitive(root())) {
    cases.push_back(
        {"flat and nested names in other case",
         [&] {
           make_perch("alice", "live", dead, false);
           make_perch("ALICE", "live", dead, false);
           make_perch("Alice", "live", dead, false);
           make_perch("kid-avel", "avel", dead, false, "team");
           make_perch("Kid-Avel", "avel", dead, false, "team");
         },
         {differs("Alice", "ALICE"), differs("alice", "ALICE"), differs("kid-avel", "Kid-Avel")}});
    // Beyond ASCII by the same fold: Unicode's simple uppercase mapping.
    cases.push_back({"names in other case beyond ASCII",
                     [&] {
                       make_perch("\u00c9mile", "live", dead, false);
                       make_perch("\u00e9mile", "live", dead, false);
                       make_perch("\u03c3\u03bf\u03c6\u03af\u03b1", "live", dead, false);
                       make_perch("\u03a3\u039f\u03a6\u038a\u0391", "live", dead, false);
                     },
                     {differs("\u00e9mile", "\u00c9mile"),
                      differs("\u03c3\u03bf\u03c6\u03af\u03b1", "\u03a3\u039f\u03a6\u038a\u0391")}});
  }
#ifndef _WIN32
  // Names Windows changes cannot be made there at all.
  cases.push_back({"a trailing dot or space, a device",
                   [&] {
                     make_perch("alice.", "live", dead, false);
                     make_perch("bob ", "live", dead, false);
                     make_perch("Con.txt", "live", dead, false);
                     make_perch("lpt1", "working", dead, false, "team");
                     make_perch("a*b", "live", dead, false);
                     make_perch("CONIN$.txt", "live", dead, false);
                   },
                   {not_an_id("alice.", check_perch_id("alice.").error().message),
                    not_an_id("bob ", check_perch_id("bob ").error().message),
                    not_an_id("Con.txt", check_perch_id("Con.txt").error().message),
                    not_an_id("lpt1", check_perch_id("lpt1").error().message),
                    not_an_id("a*b", check_perch_id("a*b").error().message),
                    not_an_id("CONIN$.txt", check_perch_id("CONIN$.txt").error().message)}});
#endif
  run_table(cases, [this] { return check_duplicate_perches(zet(), true); });
#ifndef _WIN32
  // The last case's directories: reported, never removed.
  for (const char* name : {"alice.", "bob ", "Con.txt"})
    EXPECT_TRUE(stdfs::is_directory(lumery() / name)) << name;
  EXPECT_TRUE(stdfs::is_directory(lumery() / "team" / "nested" / "lpt1"));
#endif
}

// The rows through the built program: names escaped for the terminal.
TEST_F(PerchChecksTest, TheDoctorShowsNamesThatBreakTheRuleEscaped) {
#ifdef _WIN32
  GTEST_SKIP() << "names with a trailing space or a control character cannot be made on Windows";
#endif
  make_perch("alice", "live", dead, false);
  make_perch("con\x1b[31m.txt", "live", dead, false);
  make_perch("bob ", "live", dead, false);
  const auto ran = testing_support::run_lumo({"doctor"});
  EXPECT_NE(ran.out.find("[warn] perch:con\\x1b[31m.txt: not a perch id: a perch id cannot hold"),
            std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find("[warn] perch:bob : not a perch id: a perch id cannot end with a dot or a space"),
            std::string::npos)
      << ran.out;
  EXPECT_EQ(ran.out.find("perch:alice: not a perch id"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find('\x1b'), std::string::npos) << ran.out;
}

// A link in the lumery is no perch: it is neither counted nor followed.
TEST_F(PerchChecksTest, DuplicateFixIgnoresALinkedFlatCopyAndItsTarget) {
  if (!testing_support::can_create_symlinks(root())) GTEST_SKIP() << "symbolic links cannot be created here";
  const stdfs::path outside = root() / "outside" / "alpha";
  stdfs::create_directories(outside);
  write_file(outside / "info.json", info_json_text("alpha", "live", dead));
  write_file(outside / "keep.txt", "precious");
  make_perch("alpha", "avel", dead, false, "team");
  stdfs::create_directory_symlink(outside, lumery() / "alpha");

  auto got = check_duplicate_perches(zet(), true);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().status, CheckStatus::Pass);
  EXPECT_TRUE(stdfs::is_symlink(lumery() / "alpha"));
  EXPECT_EQ(testing_support::read_file(outside / "keep.txt"), "precious");
  EXPECT_TRUE(stdfs::exists(outside / "info.json"));
}

// --- orphan workers --------------------------------------------------------

TEST_F(PerchChecksTest, OrphanWorkersCountDeadFlatAndNestedWorkers) {
  const auto none = pass_record("orphan workers", "no orphan worker perches detected");
  const auto orphans = [](int n) {
    return warn_record("orphan workers",
                       std::to_string(n) +
                           " orphan worker perches detected (cleaned at next $LIVE start or "
                           "signoff)");
  };
  run_table(
      {
          {"empty lumery", [] {}, {none}},
          {"flat and nested dead workers",
           [&] {
             make_perch("alpha-w3", "working", dead, false);
             make_perch("alpha-w3", "working", live.pid(), false, "team");
             make_perch("alpha-w4", "working", dead, true, "team");
           },
           {orphans(3)}},
          {"live workers",
           [&] {
             make_perch("alpha-w3", "working", live.pid(), true);
             make_perch("alpha-w4", "working", std::nullopt, true, "team");
           },
           {none}},
          {"dead perches that are no workers",
           [&] {
             make_perch("alpha", "live", dead, false);
             make_perch("-w3", "working", dead, false);
             make_perch("alpha-w3x", "working", dead, false, "team");
           },
           {none}},
      },
      [this] { return check_orphan_workers(zet(), false); });
}

// --- layout ----------------------------------------------------------------

TEST_F(PerchChecksTest, UnlistableLumeryGivesSummariesOnly) {
  stdfs::create_directories(home());
  write_file(lumery(), "not a directory");
  EXPECT_EQ(check_stale_perches(zet(), false).value(),
            std::vector{warn_record("stale perches", "could not read lumery directory")});
  EXPECT_EQ(check_orphan_avels(zet(), false).value(),
            std::vector{pass_record("orphan avels", "all avel perches have a present parent Self")});
  EXPECT_EQ(check_offline_perches(zet(), false).value(), std::vector<CheckRecord>{});
  EXPECT_EQ(check_duplicate_perches(zet(), true).value(),
            std::vector{pass_record("duplicate perches", "no flat+nested duplicates detected")});
  EXPECT_EQ(only_record(check_orphan_workers(zet(), false)).value(),
            pass_record("orphan workers", "no orphan worker perches detected"));
  EXPECT_TRUE(stdfs::is_regular_file(lumery()));
}

TEST_F(PerchChecksTest, UnresolvableHomeIsAnErrorOfTheCommand) {
  write_file(root() / "blocker", "");
  testing_support::set_env("ZET_HOME", (root() / "blocker" / "zet").string());
  for (const bool fix : {false, true}) {
    const auto ran = testing_support::run_lumo(fix ? std::vector<std::string>{"doctor", "--fix"}
                                                   : std::vector<std::string>{"doctor"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_TRUE(ran.err.starts_with("lumo: Failed to create ZET_HOME directory: ")) << ran.err;
  }
}

}  // namespace
}  // namespace lumo
