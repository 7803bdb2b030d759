// The background waiter through the built `lumo`: mail for a waiting session
// (handed over directly or queued) ends it within a second with status 2, the
// message on standard error and marked delivered; a newer waiter of the same
// session, the perch left, or no perch end it with status 0 and nothing said;
// a standard error that takes nothing leaves the message unread.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "common/registry.hpp"
#include "common/spool.hpp"
#include "support/lumo_cli.hpp"
#include "support/one_call.hpp"
#include "support/platform_facts.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_home.hpp"
#include "support/spool_rows.hpp"
#include "support/started_program.hpp"

namespace lumo {
namespace {

using testing_support::once;

using testing_support::read_file;
using testing_support::run_lumo;
using testing_support::ScopedEnv;
using testing_support::Started;
using testing_support::write_file;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string payload(const std::string& session, const std::string& event, const std::string& extra = "") {
  return R"({"session_id":")" + session + R"(","cwd":"/work/waiting","hook_event_name":")" + event + "\"" + extra +
         "}";
}

// Polls `done` every 10 ms until it holds or `limit` passes.
template <class Done>
bool soon(Done done, std::chrono::milliseconds limit = 5s) {
  for (const auto until = Clock::now() + limit; Clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class HookWaitTest : public testing_support::ScratchHome {
 protected:
  void SetUp() override {
    ScratchHome::SetUp();
    home_env_.emplace("HOME", (root() / "user-home").string());
    env_file_env_.emplace("CLAUDE_ENV_FILE", (root() / "claude-env").string());
  }
  void TearDown() override {
    env_file_env_.reset();
    home_env_.reset();
    ScratchHome::TearDown();
  }

  // Starts session `session` (the test process is its host) and answers its perch id.
  std::string start_session(const std::string& session) {
    const auto ran = run_lumo({"hook", "session-start"}, payload(session, "SessionStart", R"(,"source":"startup")"));
    EXPECT_EQ(ran.status, 0) << ran.err;
    const std::string cache = read_file(lumery() / ".session-cache");
    const auto at = cache.find(session + "\t");
    if (at == std::string::npos) return "";
    const auto from = at + session.size() + 1;
    return cache.substr(from, cache.find('\n', from) - from);
  }

  // Starts `lumo hook wait` for the session in the background; `name` tells
  // its files apart. None where the tests cannot start programs themselves.
  std::optional<Started> start_waiter(const std::string& session, const std::string& name,
                                      const std::string& err_path = "") {
    const stdfs::path input = root() / (name + ".in");
    write_file(input, payload(session, "Stop", R"(,"stop_hook_active":false)"));
    err_path_[name] = err_path.empty() ? (root() / (name + ".err")).string() : err_path;
    return Started::start(LUMO_BINARY, {"hook", "wait"}, (root() / (name + ".out")).string(), err_path_[name],
                          input.string());
  }

  // Standard error of the waiter `name`.
  std::string err_of(const std::string& name) { return read_file(err_path_[name]); }

  // The waiter has taken over the session: the waiter file names it and the
  // registry lists it for the perch.
  bool waiting(const std::string& id, const Started& waiter) {
    const stdfs::path file = lumery() / id / ".waiter";
    if (!stdfs::exists(file) || !read_file(file).starts_with(std::to_string(waiter.pid()) + " ")) return false;
    const auto entry = registered_entry(id, lumery());
    return entry && entry->pid == static_cast<std::uint32_t>(waiter.pid());
  }

  std::optional<ScopedEnv> home_env_, env_file_env_;
  std::map<std::string, std::string> err_path_;
};

TEST_F(HookWaitTest, MailWakesTheWaiterWithinASecondAndIsMarkedDelivered) {
  struct Case {
    const char* how;
    bool direct;  // through `lumo send` to the waiter's receiver, else queued in the spool
  };
  for (const Case c : {Case{"handed over directly", true}, Case{"queued in the spool", false}}) {
    SCOPED_TRACE(c.how);
    const std::string session = std::string("wake-") + (c.direct ? "direct" : "queued");
    const std::string id = start_session(session);
    ASSERT_FALSE(id.empty());
    auto waiter = start_waiter(session, session);
    if (!waiter) GTEST_SKIP() << "the tests cannot start and end programs themselves here";
    ASSERT_TRUE(soon([&] { return waiting(id, *waiter); })) << err_of(session);
    // Idle for a while first: the waiter must not end by itself.
    EXPECT_FALSE(waiter->wait_within(300));

    const auto sent = Clock::now();
    if (c.direct) {
      const auto ran = run_lumo({"send", "--from", "alice", id, "hello", "there"});
      ASSERT_EQ(ran.status, 0) << ran.err;
    } else {
      ASSERT_TRUE(enqueue_message(once(lumery() / id), "alice", "hello there"));
    }
    const auto ended = waiter->wait_within(1000);
    ASSERT_TRUE(ended) << "no wake within a second of the message";
    EXPECT_LT(Clock::now() - sent, testing_support::time_bound(1s));
    EXPECT_TRUE(ended->exited);
    EXPECT_EQ(ended->status, 2);
    const std::string err = err_of(session);
    EXPECT_TRUE(err.starts_with("lumo: new mail arrived: 1 message for perch \"" + id + "\":\n")) << err;
    EXPECT_NE(err.find("] from alice"), std::string::npos) << err;
    EXPECT_NE(err.find("hello there"), std::string::npos) << err;
    const auto rows = testing_support::spool_rows(lumery() / id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].delivered, 1);
  }
}

TEST_F(HookWaitTest, ANewerWaiterSupersedesAndLeavingThePerchEndsTheWait) {
  const std::string id = start_session("sess");
  auto first = start_waiter("sess", "first");
  if (!first) GTEST_SKIP() << "the tests cannot start and end programs themselves here";
  ASSERT_TRUE(soon([&] { return waiting(id, *first); })) << err_of("first");
  if (!testing_support::files_have_permission_bits()) {
    GTEST_SKIP() << "the newer waiter replaces the private waiter file the older one made, which wine refuses "
                    "(the file's access list names OWNER RIGHTS, which wine does not grant back)";
  }
  auto second = start_waiter("sess", "second");
  ASSERT_TRUE(second);
  ASSERT_TRUE(soon([&] { return waiting(id, *second); })) << err_of("second");

  const auto first_ended = first->wait_within(1000);
  ASSERT_TRUE(first_ended) << "the older waiter still runs";
  EXPECT_TRUE(first_ended->exited);
  EXPECT_EQ(first_ended->status, 0);
  EXPECT_EQ(err_of("first"), "");
  EXPECT_FALSE(second->wait_within(300)) << "the newer waiter ended too";

  const auto left = run_lumo({"hook", "session-end"}, payload("sess", "SessionEnd"));
  ASSERT_EQ(left.status, 0) << left.err;
  const auto second_ended = second->wait_within(1000);
  ASSERT_TRUE(second_ended) << "the waiter outlived its perch";
  EXPECT_TRUE(second_ended->exited);
  EXPECT_EQ(second_ended->status, 0);
  EXPECT_EQ(err_of("second"), "");

  // The session works again: the waiter of its last stop ends.
  ASSERT_EQ(run_lumo({"hook", "session-start"}, payload("sess", "SessionStart", R"(,"source":"resume")")).status, 0);
  auto third = start_waiter("sess", "third");
  ASSERT_TRUE(third);
  ASSERT_TRUE(soon([&] { return waiting(id, *third); })) << err_of("third");
  ASSERT_EQ(run_lumo({"hook", "user-prompt-submit"}, payload("sess", "UserPromptSubmit", R"(,"prompt":"go")")).status, 0);
  const auto third_ended = third->wait_within(1000);
  ASSERT_TRUE(third_ended) << "the waiter outlived the next prompt";
  EXPECT_EQ(third_ended->status, 0);
  EXPECT_EQ(err_of("third"), "");

  // A session that never joined has nothing to wait for.
  auto stranger = start_waiter("never-started", "stranger");
  ASSERT_TRUE(stranger);
  const auto stranger_ended = stranger->wait_within(3000);
  ASSERT_TRUE(stranger_ended);
  EXPECT_EQ(stranger_ended->status, 0);
  EXPECT_EQ(err_of("stranger"), "");
}

TEST_F(HookWaitTest, AStandardErrorThatTakesNothingLeavesTheMessageUnread) {
  if (!stdfs::exists("/dev/full")) GTEST_SKIP() << "no device that refuses every write here";
  const std::string id = start_session("sess");
  auto waiter = start_waiter("sess", "full", "/dev/full");
  if (!waiter) GTEST_SKIP() << "the tests cannot start and end programs themselves here";
  ASSERT_TRUE(soon([&] { return waiting(id, *waiter); }));
  ASSERT_TRUE(enqueue_message(once(lumery() / id), "alice", "keep me"));
  const auto ended = waiter->wait_within(3000);
  ASSERT_TRUE(ended) << "the waiter kept waiting";
  EXPECT_TRUE(ended->exited);
  EXPECT_NE(ended->status, 2) << "woke the session with nothing written";
  const auto rows = testing_support::spool_rows(lumery() / id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].delivered, 0);
}

}  // namespace
}  // namespace lumo
