// A process id handed out again: the perch, its registry entry and the
// commands that look at them must see that the agent has gone, and nothing
// may be sent to, or done to, the program that now holds the id.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include "common/perch.hpp"
#include "common/platform/process.hpp"
#include "common/registry.hpp"
#include "common/util/utc_time.hpp"
#include "support/listener.hpp"
#include "support/lumo_cli.hpp"
#include "support/platform_facts.hpp"
#include "support/program_search.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_home.hpp"
#include "support/spool_rows.hpp"

namespace lumo {
namespace {

using testing_support::LiveChild;
using testing_support::Ran;
using testing_support::run_lumo;
using namespace std::chrono_literals;

class ReusedPid : public testing_support::ScratchHome {};

TEST_F(ReusedPid, APerchWhoseAgentsIdWentToAnotherProgramIsNotLiveAnywhere) {
  testing_support::ScopedEnv no_lumo("LUMO", std::nullopt);
  ASSERT_EQ(run_lumo({"init"}).status, 0);
  testing_support::LoopbackListener stranger;  // will hold the agent's old port
  ASSERT_TRUE(stranger.listening());

  std::uint32_t pid = 0;
  {
    LiveChild agent;
    pid = agent.pid();
    ASSERT_EQ(run_lumo({"join", "alice", "--pid", std::to_string(pid)}).status, 0);
    const auto now = std::chrono::system_clock::now();
    const auto now_ms = std::chrono::floor<std::chrono::milliseconds>(now).time_since_epoch().count();
    ASSERT_TRUE(register_agent({"alice", stranger.address(), pid, utc_time_text(now), now_ms}, lumery()));
  }  // the agent dies here
  std::this_thread::sleep_for(200ms);
  std::optional<LiveChild> usurper;
  // Other programs starting beside this test may take the id first; the hunt
  // for it has a time limit, so the test never nears ctest's.
  const auto hunt_ends = std::chrono::steady_clock::now() + 30s;
  for (int attempt = 0; attempt < 100 && std::chrono::steady_clock::now() < hunt_ends &&
                        !(usurper && usurper->pid() == pid);
       ++attempt) {
    usurper.reset();
    if (!testing_support::hand_out_next(pid))
      GTEST_SKIP() << "the system takes no request for a process id here (Linux as root, or wine)";
    usurper.emplace();
  }
  if (!usurper || usurper->pid() != pid) GTEST_SKIP() << "other programs kept taking the process id first";

  const testing_support::ScopedEnv as_alice("LUMO", "alice");
  EXPECT_EQ(run_lumo({"whoami", "--json"}).out, R"({"lumo_id":"alice","is_live":false})" "\n");
  const auto listed = testing_support::output_json(run_lumo({"list", "--json"}));
  ASSERT_TRUE(listed.is_object()) << listed.dump();
  EXPECT_EQ(listed["online"].size(), 0u) << listed.dump();
  ASSERT_EQ(listed["offline"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["offline"][0].value("is_live", true), false) << listed.dump();

  const Ran sent = run_lumo({"send", "alice", "for alice only"});
  EXPECT_EQ(sent.out, "alice is not running; queued in its spool\n");
  EXPECT_EQ(stranger.received(300ms), std::nullopt) << "the message went to the program that took the id";
  EXPECT_EQ(registered_address("alice", lumery()), std::nullopt);
  EXPECT_EQ(testing_support::spool_bodies(lumery() / "alice"), std::vector<std::string>{"for alice only"});

  (void)run_lumo({"stop", "alice"});
  EXPECT_TRUE(platform::is_pid_alive(pid)) << "stop killed the program that took the id";
}

// `stop` signals a recorded pid only when its process certainly started
// before the record was written. Run as the first process of a new pid
// namespace (tests/data/recycled_pid.sh), where the kernel hands out the id
// the script asks for: an agent dies and its id goes to a newcomer 0 ms to
// 1 s after the agent's record was written; the newcomer must survive `stop`.
// Agents that started before their record, one of them just before, end.
TEST_F(ReusedPid, StopSignalsNoProcessThatTookTheIdAfterTheRecordWasWritten) {
  if (!testing_support::can_run_program("unshare") || !testing_support::can_run_program("bash")) {
    GTEST_SKIP() << "it needs unshare and bash (Linux) to make a pid namespace";
  }
  const std::vector<std::string> delays = {"0", "5", "10", "20", "40", "60", "100", "300", "1000", "1100"};
  std::vector<std::string> args = {"--pid", "--fork", "--mount-proc", "bash", LUMO_SOURCE_DIR "/tests/data/recycled_pid.sh",
                                   LUMO_BINARY};
  args.insert(args.end(), delays.begin(), delays.end());
  const auto ran = testing_support::run_started({"unshare", args, std::nullopt, std::chrono::seconds(90), true});
  ASSERT_TRUE(ran) << testing_support::run_failure(ran.error());
  if (ran->exit_code == 1 && ran->out.empty()) {
    GTEST_SKIP() << "no new pid namespace here (it needs root): " << ran->err;
  }
  if (ran->exit_code == 5) GTEST_SKIP() << "the kernel takes no request for a process id here";
  ASSERT_EQ(ran->exit_code, 0) << ran->out << ran->err;
  std::istringstream lines(ran->out);
  std::string id, verdict, ms;
  int recycled = 0;
  int before = 0;
  while (lines >> id >> verdict >> ms) {
    SCOPED_TRACE(id + " " + verdict + " " + ms + " ms after the record");
    if (verdict == "no-recycle") continue;
    if (id.starts_with("agent-")) {
      ++recycled;
      EXPECT_EQ(verdict, "survived") << "stop signalled the process that took the id " << ms << " ms after the record";
    } else {
      ++before;
      EXPECT_EQ(verdict, "ended") << "stop left the recorded agent running";
    }
  }
  EXPECT_GE(recycled, 8) << ran->out;
  EXPECT_EQ(before, 2) << ran->out;
}

}  // namespace
}  // namespace lumo
