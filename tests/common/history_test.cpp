/*
 * Checks where an agent's last start, machine and project come from. The fixture can write two
 * records for alice, a history record and a perch record, and tracked_agent_summary is expected to
 * prefer the history. The history is read strictly, so a fault in it sends the whole summary to
 * the perch, which is read leniently.
 */
#include "common/history.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

using testing_support::ScopedEnv;
using testing_support::ScratchHome;
using testing_support::write_file;
namespace stdfs = std::filesystem;

class HistoryTest : public ScratchHome {
 protected:
  // Creates the directories on each call, since the summary test deletes the home before every
  // case.
  void write_history(const std::string& text) {
    const stdfs::path dir = home() / "avels" / "tracked" / "agents" / "alice";
    stdfs::create_directories(dir);
    write_file(dir / "info.json", text);
  }
  void write_perch(const std::string& text) {
    stdfs::create_directories(lumery() / "alice");
    write_file(lumery() / "alice" / "info.json", text);
  }
};

TEST_F(HistoryTest, ReadsAWholeHistoryRecord) {
  // The member "extra" is one the test expects the parser to pass over without an error.
  const auto info = parse_tracked_agent_info(R"({
    "agent_id": "alice", "last_started": "t3", "last_machine_name": "box-1", "last_project_name": "web",
    "machine_history": [{"name": "box-1", "first_seen": "t1", "last_seen": "t3", "extra": 1}],
    "project_history": [{"name": "web", "branch": "main", "first_seen": "t2", "last_seen": "t3"}]})");
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->agent_id, "alice");
  ASSERT_EQ(info->machine_history.size(), 1u);
  EXPECT_EQ(info->machine_history[0].name, "box-1");
  EXPECT_EQ(info->machine_history[0].first_seen, "t1");
  EXPECT_EQ(info->machine_history[0].last_seen, "t3");
  ASSERT_EQ(info->project_history.size(), 1u);
  EXPECT_EQ(info->project_history[0].branch, "main");
}

TEST_F(HistoryTest, SummarisesTheHistoryOrFallsBackToThePerch) {
  // The perch cases expect this name as the machine, so it is fixed here and does not depend on
  // where the test runs.
  ScopedEnv machine("COMPUTERNAME", "this-box");
  // The pid is a string on purpose: a bad member that the summary does not use must not spoil the
  // fallback.
  const std::string perch_web =
      R"({"started": "p-start", "project_history": [{"name": "web"}, "api"], "pid": "bad"})";
  // Has no braces, so that a case can append members before closing the object, or repeat
  // last_started to make a duplicate key.
  const std::string required =
      R"("agent_id": "alice", "last_started": "h-start", "last_machine_name": "box-1")";
  struct Case {
    const char* what;
    // Without a value the record is not written at all, which differs from a record with unusable
    // text.
    std::optional<std::string> history;
    std::optional<std::string> perch;
    std::optional<AgentSummary> expected;
  };
  // The two records are never mixed. A null project in a good history gives no project, though the
  // perch has web, while a machine entry without its dates discards even the valid h-start and
  // box-1. In the perch only the first project entry counts, so [7, "api"] gives none, and a
  // started that is not a string becomes empty text.
  const Case cases[] = {
      {"required keys only", "{" + required + "}", perch_web, AgentSummary{"h-start", "box-1", std::nullopt}},
      {"project kept, even empty", "{" + required + R"(, "last_project_name": ""})", perch_web,
       AgentSummary{"h-start", "box-1", ""}},
      {"null project", "{" + required + R"(, "last_project_name": null})", perch_web,
       AgentSummary{"h-start", "box-1", std::nullopt}},
      {"null machine_history", "{" + required + R"(, "machine_history": null})", perch_web,
       AgentSummary{"p-start", "this-box", "web"}},
      {"incomplete machine entry", "{" + required + R"(, "machine_history": [{"name": "x"}]})", perch_web,
       AgentSummary{"p-start", "this-box", "web"}},
      {"no agent_id", R"({"last_started": "h", "last_machine_name": "m"})", perch_web,
       AgentSummary{"p-start", "this-box", "web"}},
      {"duplicate key", "{" + required + R"(, "last_started": "again"})", perch_web,
       AgentSummary{"p-start", "this-box", "web"}},
      {"perch: string project", std::nullopt, R"({"started": "s", "project_history": ["api"]})",
       AgentSummary{"s", "this-box", "api"}},
      {"perch: empty list", std::nullopt, R"({"started": "s", "project_history": []})",
       AgentSummary{"s", "this-box", std::nullopt}},
      {"perch: number first", std::nullopt, R"({"started": "s", "project_history": [7, "api"]})",
       AgentSummary{"s", "this-box", std::nullopt}},
      {"perch: empty name", std::nullopt, R"({"started": "s", "project_history": [""]})",
       AgentSummary{"s", "this-box", std::nullopt}},
      {"perch: no started", std::nullopt, R"({"started": 5})", AgentSummary{"", "this-box", std::nullopt}},
      {"perch: not an object", std::nullopt, R"(["started"])", std::nullopt},
      {"perch: not JSON", std::nullopt, "{", std::nullopt},
      {"neither record", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the history of the case before, which would otherwise answer in place of the perch.
    stdfs::remove_all(home());
    if (c.history) write_history(*c.history);
    if (c.perch) write_perch(*c.perch);
    EXPECT_EQ(tracked_agent_summary(zet(), "alice"), c.expected);
  }
}

}  // namespace
}  // namespace lumo
