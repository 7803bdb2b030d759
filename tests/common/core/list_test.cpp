/*
 * Checks how list() divides perches into online and offline rows, in which order it returns them
 * and which it leaves out. The tests lay out perch directories in a scratch home, mostly through
 * make_perch and in one case by writing info.json and ready directly, then call list() in this
 * process through run(). Where a perch needs a running process, a child process lends its pid and
 * has to stay alive until the listing is done. Since ids() keeps the order of the rows, comparing
 * its result checks sorting and selection together.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/spool.hpp"
#include "common/core/list.hpp"
#include "support/one_call.hpp"
#include "support/platform_facts.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

using testing_support::once;

namespace stdfs = std::filesystem;
using testing_support::info_json_text;
using testing_support::write_file;

class List : public testing_support::ScratchHome {
 protected:
  ListOutcome run(ListOptions options = {}) {
    auto outcome = list(zet(), options);
    // A failed listing is recorded here and then replaced by an empty outcome, so the test goes on
    // to its own checks without reading a value that is not there.
    EXPECT_TRUE(outcome.has_value());
    return outcome.value_or(ListOutcome{});
  }

  static std::vector<std::string> ids(const std::vector<PerchInfo>& rows) {
    std::vector<std::string> out;
    for (const PerchInfo& row : rows) out.push_back(row.id);
    return out;
  }
};

TEST_F(List, EmptyLumery) {
  const ListOutcome outcome = run();
  EXPECT_TRUE(outcome.online.empty());
  EXPECT_TRUE(outcome.offline.empty());
}

TEST_F(List, SortsComponentWiseWithNestedPerchesAfterTheirParent) {
  if (!testing_support::names_are_case_sensitive(root())) {
    GTEST_SKIP() << "perches b and B would be one directory on this file system";
  }
  testing_support::LiveChild agent;
  // The perches are made in an order that is not the expected one, so the result cannot come out
  // right by order of creation.
  for (const char* id : {"b", "a", "a-b", "B"}) make_perch(id, "listener", agent.pid(), true);
  make_perch("a-w1", "listener", agent.pid(), true, "a");
  // Capitals sort before small letters, so B is first. Compared as plain text, "a-b" would come
  // before "a-w1". The nested perch is compared by its parent first, as a and then a-w1, which
  // puts it right after a and ahead of a-b.
  EXPECT_EQ(ids(run().online), (std::vector<std::string>{"B", "a", "a-w1", "a-b", "b"}));
}

TEST_F(List, OnlineRowsCarryStatePendingAndLiveness) {
  testing_support::LiveChild agent;
  make_perch("agent1", "listener", agent.pid(), true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(enqueue_message(once(perch_of("agent1").dir), "x", "m").has_value());
  const ListOutcome outcome = run();
  ASSERT_EQ(outcome.online.size(), 1u);
  const PerchInfo& row = outcome.online[0];
  EXPECT_EQ(row.id, "agent1");
  EXPECT_EQ(row.pending, 3u);
  EXPECT_EQ(row.state, "listener");
  EXPECT_TRUE(row.online);
  // is_live tells whether the recorded state is "live", not whether the process runs. This perch
  // is online with a running process, but its state is "listener".
  EXPECT_FALSE(row.is_live);
}

// Listing only reads: a perch without a spool shows nothing waiting and gets
// no spool, whether it sits at the top level or nested under its parent.
TEST_F(List, PerchesWithoutSpoolsReadAsEmptyAndGetNone) {
  testing_support::LiveChild agent;
  make_perch("quiet", "listener", agent.pid(), true);
  make_perch("quiet-w1", "listener", agent.pid(), true, "quiet");
  const ListOutcome outcome = run();
  ASSERT_EQ(ids(outcome.online), (std::vector<std::string>{"quiet", "quiet-w1"}));
  for (const PerchInfo& row : outcome.online) EXPECT_EQ(row.pending, 0u) << row.id;
  // SQLite normally creates a database file that is missing when it is opened, so a listing that
  // simply opened each spool to count its messages would leave files behind here.
  EXPECT_FALSE(stdfs::exists(lumery() / "quiet" / "spool.db"));
  EXPECT_FALSE(stdfs::exists(lumery() / "quiet" / "nested" / "quiet-w1" / "spool.db"));
}

// Enough perches that they are read on several threads: every row still
// lands in its place with its own count.
TEST_F(List, ManyPerchesKeepTheirOrderAndTheirOwnCounts) {
  testing_support::LiveChild agent;
  std::vector<std::string> expected_online, expected_offline;
  // Counting down creates the perches in the reverse of the expected order.
  for (int i = 199; i >= 0; --i) {
    // Adding 1000 gives each id four digits, p1000 to p1199, so that sorting by text agrees with
    // sorting by number. Without it p10 would come before p2.
    const std::string id = "p" + std::to_string(1000 + i);
    const bool online = i % 2 == 0;
    // Perches with an even number get a live pid and the ready mark, those with an odd number
    // neither.
    make_perch(id, "listener", online ? std::optional(agent.pid()) : std::nullopt, online);
    for (int m = 0; m < i % 3; ++m) ASSERT_TRUE(enqueue_message(once(perch_of(id).dir), "x", "m").has_value());
  }
  for (int i = 0; i < 200; ++i) {
    (i % 2 == 0 ? expected_online : expected_offline).push_back("p" + std::to_string(1000 + i));
  }
  const ListOutcome outcome = run();
  EXPECT_EQ(ids(outcome.online), expected_online);
  EXPECT_EQ(ids(outcome.offline), expected_offline);
  for (const auto* rows : {&outcome.online, &outcome.offline}) {
    // The expected count is worked out from the id itself, so a count that landed in another
    // perch's row shows up. For p1007 it is 7 % 3, which is 1.
    for (const PerchInfo& row : *rows) EXPECT_EQ(row.pending, (std::stoul(row.id.substr(1)) - 1000) % 3) << row.id;
  }
}

TEST_F(List, OnlineRules) {
  testing_support::LiveChild alive;
  // The process with this pid has ended and been waited for, so the pid stands for nothing that
  // runs.
  const std::uint32_t dead = testing_support::reaped_pid();
  struct Case {
    const char* name;
    std::optional<std::string> info;  // none: no info.json
    bool ready;
    const char* expect;  // "online", "offline" or "none"
    std::string state;
  };
  // Without the ready mark a perch is never online, even with a live pid. With it, a perch is
  // offline when its recorded pid is dead and no live parent stands in; a missing pid or a missing
  // record does not count against it. A directory with neither the mark nor a readable record
  // gives no row at all.
  const Case cases[] = {
      {"live pid", info_json_text("p", "listener", alive.pid()), true, "online", "listener"},
      {"dead pid, live parent", info_json_text("p", "capsule", dead, alive.pid()), true, "online", "capsule"},
      {"dead pid, no parent", info_json_text("p", "listener", dead), true, "offline", "listener"},
      {"dead pid, dead parent", info_json_text("p", "listener", dead, dead), true, "offline", "listener"},
      {"text pid counts as no pid", info_json_text("p", "listener", std::nullopt), true, "online", "listener"},
      {"ready without record", std::nullopt, true, "online", "unknown"},
      {"live record without ready", info_json_text("p", "live", alive.pid()), false, "offline", "live"},
      {"neither record nor ready", std::nullopt, false, "none", ""},
      {"unreadable record, not ready", std::string("{"), false, "none", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole tree is removed for each case, so that a record or ready mark from the one before
    // cannot decide the next.
    stdfs::remove_all(lumery());
    stdfs::create_directories(lumery() / "p");
    if (c.info) write_file(lumery() / "p" / "info.json", *c.info);
    if (c.ready) write_file(lumery() / "p" / "ready", "");
    const ListOutcome outcome = run();
    // There is at most one perch, so the list that is not empty tells where it went.
    const std::string where = !outcome.online.empty() ? "online" : !outcome.offline.empty() ? "offline" : "none";
    EXPECT_EQ(where, c.expect);
    const auto& rows = outcome.online.empty() ? outcome.offline : outcome.online;
    if (!rows.empty()) {
      EXPECT_EQ(rows[0].state, c.state);
      EXPECT_EQ(rows[0].online, where == "online");
      EXPECT_EQ(rows[0].is_live, c.state == "live");
    }
  }
}

TEST_F(List, SkipRulesAndFlags) {
  testing_support::LiveChild agent;
  for (const char* state : {"listener", "capsule", "live", "avel", "spine", "touch", "working"}) {
    // Each state is made twice, once ready and once not, with the state spelled in the id so that
    // the expected lists can be read directly.
    make_perch(std::string("on-") + state, state, agent.pid(), true);
    make_perch(std::string("off-") + state, state, agent.pid(), false);
  }
  make_perch("no-record", "listener", agent.pid(), true);
  // Removing the record leaves a perch with just its ready mark. Its state is then unknown, which
  // is listed by default but is not "live".
  stdfs::remove(lumery() / "no-record" / "info.json");

  struct Case {
    ListOptions options;
    std::vector<std::string> online;
    std::vector<std::string> offline;
  };
  // The states spine, touch and working appear in none of the results, and avel appears when asked
  // for. live_only goes by state and not by running process, so off-live stays unless online_only
  // is set too. In the last case live_only wins over include_avels.
  const Case cases[] = {
      {{}, {"no-record", "on-capsule", "on-listener", "on-live"}, {"off-capsule", "off-listener", "off-live"}},
      {{.include_avels = true},
       {"no-record", "on-avel", "on-capsule", "on-listener", "on-live"},
       {"off-avel", "off-capsule", "off-listener", "off-live"}},
      {{.online_only = true}, {"no-record", "on-capsule", "on-listener", "on-live"}, {}},
      {{.live_only = true}, {"on-live"}, {"off-live"}},
      {{.online_only = true, .live_only = true, .include_avels = true}, {"on-live"}, {}},
  };
  for (const Case& c : cases) {
    const ListOutcome outcome = run(c.options);
    EXPECT_EQ(ids(outcome.online), c.online);
    EXPECT_EQ(ids(outcome.offline), c.offline);
  }
}

TEST_F(List, ReadsOnlyOneNestingLevel) {
  testing_support::LiveChild agent;
  make_perch("a", "listener", agent.pid(), true);
  make_perch("a-w1", "listener", agent.pid(), true, "a");
  // This perch lies two levels down, inside a-w1, which is itself inside a. It has a live pid and
  // the ready mark like the others, so its depth is all that keeps it out.
  make_perch("deep", "listener", agent.pid(), true, "a/nested/a-w1");
  EXPECT_EQ(ids(run().online), (std::vector<std::string>{"a", "a-w1"}));
}

}  // namespace
}  // namespace lumo
