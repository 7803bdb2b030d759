// Stopping every agent when the records name pids that are no single
// process, or a process that is not an agent at all.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/lumo_cli.hpp"
#include "support/scratch_home.hpp"
#include "support/started_program.hpp"

namespace lumo {
namespace {

using namespace testing_support;

class ProcessSafety : public ScratchHome {};

// pid 0 would be this process group and 4294967295 (-1 as a pid) every
// process; run confined, either signal would kill the bystander.
TEST_F(ProcessSafety, StopAllSignalsNothingForPidZeroOrAllOnes) {
  for (const auto& [id, pid] : {std::pair<std::string, std::uint32_t>{"zero", 0u}, {"ones", 4294967295u}}) {
    const auto dir = make_perch(id, "live", pid, /*ready=*/true);
    write_file(dir / "info.json", info_json_text(id, "live", pid, /*parent_pid=*/pid));
  }
  const std::string out = (root() / "out").string();
  const std::string err = (root() / "err").string();
  const auto run = run_confined(LUMO_BINARY, {"stop", "--all", "--json"}, out, err);
  if (!run)
    GTEST_SKIP() << "the system grants no new process-id namespace, so a faulty kill could not be confined";
  EXPECT_TRUE(run->bystander_alive) << "a signal reached the process group or every process";
  EXPECT_TRUE(run->program.exited) << "stop was killed by its own signal";
  EXPECT_EQ(run->program.status, 0) << read_file(err);
  const auto stopped = nlohmann::json::parse(read_file(out), nullptr, false);
  ASSERT_TRUE(stopped.is_object()) << read_file(out);
  EXPECT_EQ(stopped["mode"], "all");
  EXPECT_EQ(stopped["stopped"].get<std::set<std::string>>(), (std::set<std::string>{"ones", "zero"}));
  EXPECT_EQ(read_file(err), "");
}

TEST_F(ProcessSafety, StopAllEndsTheRecordedChildAndNothingElse) {
  LiveChild recorded;
  LiveChild bystander;
  make_perch("owned", "live", recorded.pid(), /*ready=*/true);
  const std::string out = (root() / "out").string();
  const std::string err = (root() / "err").string();
  auto stop = Started::start(LUMO_BINARY, {"stop", "--all", "--json"}, out, err);
  if (!stop) GTEST_SKIP() << "the tests cannot start programs of their own here";
  const Ended ended = stop->wait();
  EXPECT_TRUE(ended.exited);
  EXPECT_EQ(ended.status, 0) << read_file(err);
  EXPECT_EQ(read_file(out), "{\"stopped\":[\"owned\"],\"mode\":\"all\"}\n");
  EXPECT_TRUE(recorded.wait_exited(2000));
  EXPECT_FALSE(bystander.wait_exited(100));
}

}  // namespace
}  // namespace lumo
