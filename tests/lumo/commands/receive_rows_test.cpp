// End-to-end tests of the receiving side through the built `lumo`: perches
// taken with `join`, messages read with `inbox`, answered with `ring`, and a
// sender that trusts a direct delivery only once the receiver confirmed it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/net.hpp"
#include "common/recorded_process.hpp"
#include "common/platform/process.hpp"
#include "common/platform/spawn.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/util/utc_time.hpp"
#include "common/perch.hpp"
#include "support/listener.hpp"
#include "support/lumo_cli.hpp"
#include "support/one_call.hpp"
#include "support/platform_facts.hpp"
#include "support/spool_rows.hpp"
#include "support/started_program.hpp"
#include "support/program_search.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

using testing_support::once;

namespace stdfs = std::filesystem;
using testing_support::LiveChild;
using testing_support::LoopbackListener;
using testing_support::Ran;
using testing_support::ScopedEnv;
using testing_support::Started;
using namespace std::chrono_literals;

Ran lumo_run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
             std::chrono::milliseconds limit = 30s) {
  return testing_support::run_lumo(std::move(args), std::move(input), limit);
}

std::vector<std::string> json_bodies(const nlohmann::json& messages) {
  std::vector<std::string> bodies;
  if (!messages.is_array()) return bodies;
  for (const auto& m : messages) bodies.push_back(m.value("body", "?"));
  return bodies;
}

// Bodies of the JSON lines `inbox --follow --json` wrote.
std::vector<std::string> followed_bodies(const std::string& text) {
  std::vector<std::string> bodies;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    const auto line = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
    bodies.push_back(line.is_object() ? line.value("body", "?") : "<not json>");
    start = end + 1;
  }
  return bodies;
}

class ReceiveCli : public testing_support::ScratchHome {
 protected:
  void SetUp() override {
    ScratchHome::SetUp();
    lumo_env_ = std::make_unique<ScopedEnv>("LUMO", std::nullopt);
    ASSERT_EQ(lumo_run({"init"}).status, 0);
  }

  // Joins `id` for the long-lived child `agent_`, so the perch stays alive.
  void join(const std::string& id) {
    const Ran ran = lumo_run({"join", id, "--pid", std::to_string(agent_.pid())});
    ASSERT_EQ(ran.status, 0) << ran.err;
  }

  std::string path(const std::string& name) const { return (root() / name).string(); }

  // Starts `lumo args...` in the background, output to files under root().
  std::optional<Started> start(const std::string& name, const std::vector<std::string>& args) {
    return Started::start(LUMO_BINARY, args, path(name + ".out"), path(name + ".err"));
  }

  // Waits until `id` is registered by a process other than `not_pid`.
  bool registered(const std::string& id, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (registered_address(id, lumery())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Waits until `name`.out holds `count` complete JSON lines.
  std::vector<std::string> followed(const std::string& name, std::size_t count, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> bodies;
    do {
      bodies = followed_bodies(testing_support::read_file(path(name + ".out")));
      if (bodies.size() >= count) break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return bodies;
  }

  LiveChild agent_;

 private:
  std::unique_ptr<ScopedEnv> lumo_env_;
};

TEST_F(ReceiveCli, TwoPerchesExchangeMessagesThroughTheSpoolAndDirectly) {
  join("alice");
  join("bob");
  Ran sent = lumo_run({"send", "--from", "bob", "alice", "first, through the spool"});
  EXPECT_EQ(sent.out, "alice is running but not reachable directly; queued in its spool\n");
  Ran read = lumo_run({"inbox", "alice", "--json"});
  ASSERT_EQ(read.status, 0) << read.err;
  const auto messages = testing_support::output_json(read);
  ASSERT_EQ(messages.size(), 1u) << read.out;
  EXPECT_EQ(messages[0]["from"], "bob");
  EXPECT_EQ(messages[0]["body"], "first, through the spool");
  EXPECT_TRUE(messages[0]["id"].is_number_integer());
  EXPECT_TRUE(messages[0]["created_at"].is_number_integer());
  EXPECT_EQ(lumo_run({"inbox", "alice", "--json"}).out, "[]\n");  // each message once

  auto follower = start("follow", {"inbox", "alice", "--follow", "--json"});
  ASSERT_TRUE(follower);
  ASSERT_TRUE(registered("alice"));
  sent = lumo_run({"send", "--from", "bob", "alice", "second,\ndirect"});
  EXPECT_EQ(sent.out, "delivered to alice (running agent)\n");
  // Another agent queues into the spool meanwhile; the follower picks it up.
  ASSERT_TRUE(enqueue_message(once(lumery() / "alice"), "carol", "third, queued meanwhile"));
  EXPECT_EQ(followed("follow", 2), (std::vector<std::string>{"second,\ndirect", "third, queued meanwhile"}));

  follower->terminate();
  const auto ended = follower->wait_within(5000);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->exited);
  EXPECT_EQ(ended->status, 0);
  EXPECT_EQ(registered_address("alice", lumery()), std::nullopt);  // removed on SIGTERM
  EXPECT_EQ(lumo_run({"inbox", "alice", "--json"}).out, "[]\n");
}

TEST_F(ReceiveCli, AFollowerKilledMidStreamLosesNoConfirmedMessage) {
  join("alice");
  auto follower = start("follow", {"inbox", "alice", "--follow", "--json"});
  ASSERT_TRUE(follower);
  ASSERT_TRUE(registered("alice"));
  std::vector<std::string> confirmed;
  for (int i = 0; i < 20; ++i) {
    if (i == 10) {
      followed("follow", 5);  // let it show some, then kill it without warning
      follower->kill_now();
      follower->wait();
    }
    const std::string body = "message " + std::to_string(i);
    const Ran sent = lumo_run({"send", "alice", body});
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.out.starts_with("delivered"), i < 10) << i << ": " << sent.out;
    confirmed.push_back(body);
    if (i == 10) {
      // The first send after the kill found the entry's process dead, dialled
      // nothing and removed the entry.
      EXPECT_EQ(registered_address("alice", lumery()), std::nullopt);
    }
  }
  std::set<std::string> shown;
  for (const std::string& body : followed_bodies(testing_support::read_file(path("follow.out")))) shown.insert(body);
  for (const std::string& body : json_bodies(testing_support::output_json(lumo_run({"inbox", "alice", "--json"})))) {
    shown.insert(body);
  }
  for (const std::string& body : confirmed) EXPECT_TRUE(shown.contains(body)) << body << " was lost";
}

TEST_F(ReceiveCli, AWaitingInboxTakesAMessageDirectlyAndUnregistersOnExit) {
  join("alice");
  auto waiting = std::async(std::launch::async, [] { return lumo_run({"inbox", "alice", "--wait", "15", "--json"}); });
  ASSERT_TRUE(registered("alice"));
  const auto entry = registered_entry("alice", lumery());
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->address.starts_with("127.0.0.1:")) << entry->address;
  EXPECT_NE(entry->pid, platform::current_pid());
  EXPECT_EQ(entry->started.size(), 20u) << entry->started;  // e.g. 2026-01-31T09:00:00Z

  const Ran sent = lumo_run({"send", "--from", "bob", "alice", "straight\nthrough"});
  EXPECT_EQ(sent.out, "delivered to alice (running agent)\n");
  const Ran read = waiting.get();
  EXPECT_EQ(read.status, 0) << read.err;
  const auto messages = testing_support::output_json(read);
  ASSERT_EQ(messages.size(), 1u) << read.out;
  EXPECT_EQ(messages[0]["from"], "bob");
  EXPECT_EQ(messages[0]["body"], "straight\nthrough");
  EXPECT_EQ(registered_address("alice", lumery()), std::nullopt);
  EXPECT_EQ(lumo_run({"inbox", "alice", "--json"}).out, "[]\n");
}

TEST_F(ReceiveCli, RingGetsTheReplyAPeerSendsBack) {
  join("alice");
  join("bob");
  ASSERT_TRUE(enqueue_message(once(lumery() / "alice"), "carol", "unrelated, stays waiting"));
  auto ringer = std::async(std::launch::async, [] {
    return lumo_run({"ring", "--from", "alice", "bob", "are", "you", "there?", "--timeout", "20", "--json"});
  });
  const Ran asked = lumo_run({"inbox", "bob", "--wait", "10", "--json"});
  const auto question = testing_support::output_json(asked);
  ASSERT_EQ(question.size(), 1u) << asked.out << asked.err;
  EXPECT_EQ(question[0]["from"], "alice");
  EXPECT_EQ(question[0]["body"], "are you there?");
  ASSERT_TRUE(registered("alice"));
  const Ran answered = lumo_run({"send", "--from", "bob", "alice", "yes,\nhere"});
  EXPECT_EQ(answered.out, "delivered to alice (running agent)\n");

  const Ran rang = ringer.get();
  EXPECT_EQ(rang.status, 0) << rang.err;
  EXPECT_EQ(rang.out, R"({"target":"bob","status":"sent_and_replied","reply":"yes,\nhere"})" "\n");
  EXPECT_EQ(registered_address("alice", lumery()), std::nullopt);
  // The reply was marked delivered; the unrelated message still waits.
  EXPECT_EQ(json_bodies(testing_support::output_json(lumo_run({"inbox", "alice", "--json"}))),
            std::vector<std::string>{"unrelated, stays waiting"});
}

TEST_F(ReceiveCli, RingWithoutAReplyOrWithoutATarget) {
  join("alice");
  join("bob");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {{"ring", "--from", "alice", "bob", "hello", "--timeout", "0.3", "--json"},
       1,
       R"({"target":"bob","status":"queued","reply":null})" "\n"},
      {{"ring", "--from", "alice", "bob", "hello", "--timeout", "0.3"},
       1,
       "no reply from bob in time; the message is queued in its spool\n"},
      {{"ring", "--from", "alice", "ghost", "hello", "--json"}, 1, R"({"target":"ghost","status":"no_perch","reply":null})" "\n"},
      {{"ring", "--from", "alice", "bob", " ", "--json"}, 1, R"({"target":"bob","status":"empty_message","reply":null})" "\n"},
      {{"ring", "bob", "hello"}, 2, ""},
      {{"ring", "--from", "a/b", "bob", "hello"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Ran ran = lumo_run(c.args);
    EXPECT_EQ(ran.status, c.status) << ran.err;
    EXPECT_EQ(ran.out, c.out);
  }
  EXPECT_EQ(registered_address("alice", lumery()), std::nullopt);
}

TEST_F(ReceiveCli, ConcurrentReadersShowDisjointSets) {
  join("alice");
  constexpr int kMessages = 60;
  std::set<std::string> all;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(enqueue_message(once(lumery() / "alice"), "s", "m" + std::to_string(i)));
    all.insert("m" + std::to_string(i));
  }
  std::vector<std::future<Ran>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::async(std::launch::async, [] { return lumo_run({"inbox", "alice", "--json"}); }));
  }
  std::multiset<std::string> shown;
  for (auto& reader : readers) {
    const Ran ran = reader.get();
    EXPECT_EQ(ran.status, 0) << ran.err;
    for (const std::string& body : json_bodies(testing_support::output_json(ran))) shown.insert(body);
  }
  EXPECT_EQ(shown, std::multiset<std::string>(all.begin(), all.end()));
}

// Senders arriving together are served one after another while the reader
// shows what was stored: every one is told "delivered", and the follower
// shows every message once, each sender's in its order.
TEST_F(ReceiveCli, SendersAtOnceAreAllDeliveredAndShownOnce) {
  join("alice");
  auto follower = start("follow", {"inbox", "alice", "--follow", "--json"});
  ASSERT_TRUE(follower);
  ASSERT_TRUE(registered("alice"));
  constexpr int kSenders = 6, kEach = 4;
  std::vector<std::future<std::vector<Ran>>> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(std::async(std::launch::async, [s] {
      std::vector<Ran> runs;
      for (int m = 0; m < kEach; ++m) {
        runs.push_back(lumo_run({"send", "--from", "s" + std::to_string(s), "alice", std::to_string(s) + "." + std::to_string(m)}));
      }
      return runs;
    }));
  }
  for (auto& sender : senders) {
    for (const Ran& ran : sender.get()) EXPECT_EQ(ran.out, "delivered to alice (running agent)\n") << ran.err;
  }
  const auto bodies = followed("follow", kSenders * kEach);
  ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kSenders * kEach));
  for (int s = 0; s < kSenders; ++s) {
    std::vector<std::string> mine, expected;
    for (const std::string& body : bodies) {
      if (body.starts_with(std::to_string(s) + ".")) mine.push_back(body);
    }
    for (int m = 0; m < kEach; ++m) expected.push_back(std::to_string(s) + "." + std::to_string(m));
    EXPECT_EQ(mine, expected) << "sender " << s;
  }
  follower->terminate();
  ASSERT_TRUE(follower->wait_within(5000));
}

TEST_F(ReceiveCli, InboxShowsControlsEscapedPeeksAndWaits) {
  join("alice");
  ASSERT_TRUE(enqueue_message(once(lumery() / "alice"), "m\x1b[2Jallory", "line one\n\x1b]0;owned\x07 \xE2\x80\xAEtxt"));
  const Ran peeked = lumo_run({"inbox", "alice", "--peek"});
  ASSERT_EQ(peeked.status, 0) << peeked.err;
  EXPECT_NE(peeked.out.find("from m\\x1b[2Jallory:\n  line one\n  \\x1b]0;owned\\x07 \\u202etxt\n"), std::string::npos)
      << peeked.out;
  EXPECT_EQ(peeked.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(lumo_run({"inbox", "alice"}).out, peeked.out);  // peeking marked nothing
  EXPECT_EQ(lumo_run({"inbox", "alice"}).out, "");

  const auto started = std::chrono::steady_clock::now();
  const Ran waited = lumo_run({"inbox", "alice", "--wait", "0.5", "--json"});
  EXPECT_EQ(waited.status, 0);
  EXPECT_EQ(waited.out, "[]\n");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
  EXPECT_EQ(registered_address("alice", lumery()), std::nullopt);
}

TEST_F(ReceiveCli, IdsComeFromTheArgumentOrLumo) {
  join("alice");
  struct Case {
    std::optional<std::string> lumo;
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {std::nullopt, {"inbox"}, 2, ""},
      {std::nullopt, {"drain"}, 2, ""},
      {std::nullopt, {"leave"}, 2, ""},
      {"a/b", {"inbox"}, 2, ""},
      {"alice", {"inbox", "--json"}, 0, "[]\n"},
      {std::nullopt, {"inbox", "ghost"}, 1, ""},
      {std::nullopt, {"whoami"}, 1, ""},
      {"a/b", {"whoami"}, 2, ""},
      {"alice", {"whoami", "--json"}, 0, R"({"lumo_id":"alice","is_live":true})" "\n"},
      {"ghost", {"whoami", "--json"}, 0, R"({"lumo_id":"ghost","is_live":false})" "\n"},
      {"alice", {"whoami"}, 0, "alice (live)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lumo.value_or("(unset)") + " " + c.args[0]);
    ScopedEnv lumo("LUMO", c.lumo);
    const Ran ran = lumo_run(c.args);
    EXPECT_EQ(ran.status, c.status) << ran.err;
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err.empty(), c.status == 0) << ran.err;
  }
}

TEST_F(ReceiveCli, JoinRefusesAPerchHeldByAnotherLiveProcess) {
  join("alice");
  LiveChild other;
  const std::string pid = std::to_string(other.pid());
  Ran ran = lumo_run({"join", "alice", "--pid", pid});
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.err.find("held by running process " + std::to_string(agent_.pid())), std::string::npos) << ran.err;
  ran = lumo_run({"join", "alice", "--pid", pid, "--force", "--state", "working", "--session", "s-9"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(lumo_run({"join", "bob", "--state", "sleeping"}).status, 2);
  const auto info = read_info_json(lumery() / "alice");
  ASSERT_TRUE(info);
  EXPECT_EQ(std::get<std::uint32_t>(info->pid), other.pid());
  EXPECT_EQ(info->state, PerchState::Working);
  EXPECT_EQ(info->session_id, "s-9");
}

TEST_F(ReceiveCli, JoinRecordsTheCallingProcessByDefault) {
  const Ran ran = lumo_run({"join", "alice"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  const auto info = read_info_json(lumery() / "alice");
  ASSERT_TRUE(info);
  // run_program starts lumo directly, so the calling process is this test.
  EXPECT_EQ(std::get<std::uint32_t>(info->pid), platform::current_pid());
}

// An id in other letter case names the perch that is there, on every
// system, under the id it was first written with: flat, nested under the
// same parent, or as the parent. A held perch refuses the join naming
// itself; a join that may take it takes it; no second directory is made.
TEST_F(ReceiveCli, AnIdInOtherLetterCaseJoinsThePerchThatIsThere) {
  join("alice");
  join("team");
  const std::string agent = std::to_string(agent_.pid());
  ASSERT_EQ(lumo_run({"join", "kid-avel", "--parent", "team", "--pid", agent}).status, 0);
  const auto before = testing_support::tree_snapshot(lumery());
  struct Refused {
    std::vector<std::string> args;
    std::string existing;
  };
  const Refused refused[] = {
      {{"join", "ALICE"}, "alice"},
      {{"join", "KID-avel", "--parent", "team"}, "kid-avel"},
      {{"join", "kid-AVEL", "--parent", "TEAM"}, "kid-avel"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.args[1]);
    const Ran ran = lumo_run(c.args);
    EXPECT_EQ(ran.status, 1) << ran.err;
    EXPECT_EQ(ran.out, "");
    EXPECT_NE(ran.err.find("perch \"" + c.existing + "\" is held by running process"), std::string::npos) << ran.err;
  }
  EXPECT_EQ(testing_support::tree_snapshot(lumery()), before) << "a refused join writes nothing";
  struct Taken {
    std::vector<std::string> args;
    std::string joined;  // the perch's id as first written
    stdfs::path dir;
  };
  const Taken taken[] = {
      {{"join", "Alice", "--force", "--pid", agent}, "alice", lumery() / "alice"},
      {{"join", "new-avel", "--parent", "TEAM", "--pid", agent}, "new-avel", lumery() / "team" / "nested" / "new-avel"},
      {{"join", "Team-w1", "--pid", agent}, "Team-w1", lumery() / "team" / "nested" / "Team-w1"},
      {{"join", "alicia", "--pid", agent}, "alicia", lumery() / "alicia"},
  };
  for (const Taken& c : taken) {
    SCOPED_TRACE(c.args[1]);
    const Ran ran = lumo_run(c.args);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_TRUE(ran.out.starts_with("joined " + c.joined + " (pid " + agent + ")")) << ran.out;
    EXPECT_TRUE(stdfs::is_directory(c.dir)) << c.dir;
  }
  for (const char* name : {"ALICE", "Alice", "TEAM", "KID-avel"}) {
    for (const stdfs::path& place : {lumery(), lumery() / "team" / "nested"}) {
      EXPECT_TRUE(!stdfs::exists(place / name) || !testing_support::names_are_case_sensitive(root()))
          << (place / name) << " was made beside the perch";
    }
  }
}

// Seconds are plain decimal digits: a value the range check of a floating
// point number would let through ("nan", "-0", "0x1p3") is a usage error,
// and nothing is sent or read.
TEST_F(ReceiveCli, SecondsAreDecimalDigitsAndAtMostAYear) {
  join("alice");
  join("bob");
  const std::string refused[] = {
      "nan",   "NaN",  "inf", "infinity", "-0",       "-1",           "+5",
      "0x1p3", "0x10", "1e3", "1e999",    "",         " 5",           "5 ",
      "1.",    ".5",   "1,5", "abc",      "31536001", "31536000.001", "99999999999999999999999999"};
  for (const std::string& value : refused) {
    for (const auto& [option, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"--wait", {"inbox", "alice", "--wait", value}},
             {"--timeout", {"ring", "--from", "alice", "--timeout", value, "alice", "hi"}}}) {
      SCOPED_TRACE(option + " [" + value + "]");
      const Ran ran = lumo_run(args, std::nullopt, 10s);
      EXPECT_EQ(ran.status, 2) << ran.err;
      EXPECT_EQ(ran.out, "");
      EXPECT_TRUE(ran.err.starts_with("lumo: ")) << ran.err;
      EXPECT_NE(ran.err.find(option), std::string::npos) << ran.err;
    }
  }
  EXPECT_EQ(pending_count(once(lumery() / "alice")).value_or(-1), 0) << "nothing was rung";
  // What the options say they take, up to the year.
  ASSERT_TRUE(enqueue_message(once(lumery() / "alice"), "bob", "waiting"));
  for (const std::string value : {"0", "0.0004", "2.5", "31536000", "31536000.000"}) {
    SCOPED_TRACE(value);
    const Ran read = lumo_run({"inbox", "alice", "--peek", "--json", "--wait", value}, std::nullopt, 10s);
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(json_bodies(testing_support::output_json(read)), std::vector<std::string>{"waiting"});
  }
  const auto started = std::chrono::steady_clock::now();
  const Ran rung = lumo_run({"ring", "--from", "bob", "--timeout", "0.3", "alice", "hi"}, std::nullopt, 10s);
  EXPECT_EQ(rung.status, 1) << rung.err;
  EXPECT_NE(rung.out.find("no reply from alice in time"), std::string::npos) << rung.out;
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

TEST_F(ReceiveCli, ProcessIdsAreDecimalDigits) {
  const std::string agent = std::to_string(agent_.pid());
  for (const std::string value : {"0x10", "-1", "+5", "1e3", "4294967296", "", "12abc", " 5", "0b1"}) {
    SCOPED_TRACE("[" + value + "]");
    for (const auto& [option, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"--pid", {"join", "bob", "--pid", value}},
             {"--parent-pid", {"join", "bob", "--pid", agent, "--parent-pid", value}}}) {
      const Ran ran = lumo_run(args);
      EXPECT_EQ(ran.status, 2) << ran.err;
      EXPECT_NE(ran.err.find(option), std::string::npos) << ran.err;
    }
  }
  const Ran zero = lumo_run({"join", "bob", "--pid", "0"});
  EXPECT_EQ(zero.status, 2);
  EXPECT_EQ(zero.err, "lumo: the agent's pid must be a positive number\n");
  EXPECT_FALSE(std::filesystem::exists(lumery() / "bob")) << "no refused join made a perch";
  ASSERT_EQ(lumo_run({"join", "bob", "--pid", agent, "--parent-pid", "4294967295"}).status, 0);
  const auto info = read_info_json(lumery() / "bob");
  ASSERT_TRUE(info);
  EXPECT_EQ(std::get<std::uint32_t>(info->pid), agent_.pid());
  EXPECT_EQ(info->parent_pid, 4294967295u);
}

// A program whose parent lies outside its pid namespace is told its parent
// is 0, as a program started from outside wine is; `unshare` starts lumo so.
TEST_F(ReceiveCli, WithoutAParentProcessJoinAndTheSessionHookSayWhatIsMissing) {
  if (!testing_support::can_run_program("unshare")) {
    GTEST_SKIP() << "no unshare program: lumo cannot be started without a parent process here";
  }
  const auto without_parent = [](std::vector<std::string> args,
                                 std::optional<std::string> input = std::nullopt) {
    std::vector<std::string> line = {"--user", "--map-root-user", "--pid", "--fork", LUMO_BINARY};
    line.insert(line.end(), args.begin(), args.end());
    auto ran = platform::run_program({"unshare", std::move(line), std::move(input), 30s, true});
    return ran ? Ran{ran->exit_code, ran->out, ran->err} : Ran{-1, "", ran.error().text};
  };
  if (const Ran probe = without_parent({"--version"}); probe.status != 0) {
    GTEST_SKIP() << "this system lets no user make namespaces: " << probe.err;
  }
  const Ran joined = without_parent({"join", "alice"});
  EXPECT_EQ(joined.status, 2);
  EXPECT_EQ(joined.err, "lumo: no parent process to record; pass --pid\n");
  EXPECT_FALSE(std::filesystem::exists(lumery() / "alice"));
  const Ran named = without_parent({"join", "alice", "--pid", std::to_string(agent_.pid())});
  EXPECT_EQ(named.status, 0) << named.err;

  const std::string payload =
      R"({"session_id":"s-1","cwd":"/work/app","hook_event_name":"SessionStart","source":"startup"})";
  const Ran hooked = without_parent({"hook", "session-start"}, payload);
  EXPECT_EQ(hooked.status, 0) << "a hook never fails the session";
  EXPECT_NE(hooked.err.find("no parent process to record"), std::string::npos) << hooked.err;
}

// A relative ZET_HOME is taken below the working directory once, and from then
// on the home is that absolute path in all the command says and does.
TEST_F(ReceiveCli, ARelativeZetHomeBecomesAbsoluteBelowTheWorkingDirectory) {
  struct InDirectory {
    explicit InDirectory(const std::filesystem::path& dir) : saved(std::filesystem::current_path()) {
      std::filesystem::create_directories(dir);
      std::filesystem::current_path(dir);
    }
    ~InDirectory() { std::filesystem::current_path(saved); }
    std::filesystem::path saved;
  };
  const std::string agent = std::to_string(agent_.pid());
  ScopedEnv relative("ZET_HOME", "rel/./zet");
  std::filesystem::path home;
  {
    const InDirectory here(root() / "one");
    home = std::filesystem::current_path() / "rel" / "zet";
    const Ran init = lumo_run({"init"});
    EXPECT_EQ(init.status, 0) << init.err;
    EXPECT_EQ(init.out, home.string() + "\n");
    const Ran joined = lumo_run({"join", "alice", "--pid", agent});
    EXPECT_EQ(joined.status, 0) << joined.err;
    EXPECT_EQ(joined.out,
              "joined alice (pid " + agent + ") at " + (home / "lumery" / "alice").string() + "\n");
  }
  EXPECT_TRUE(std::filesystem::exists(home / "lumery" / "alice" / "info.json"));
  // From elsewhere the same words name another home, also absolute.
  const InDirectory there(root() / "two");
  const Ran init = lumo_run({"init"});
  EXPECT_EQ(init.out, (std::filesystem::current_path() / "rel" / "zet").string() + "\n");
  ScopedEnv absolute("ZET_HOME", home.string());
  const Ran listed = lumo_run({"list", "--json"});
  EXPECT_NE(listed.out.find("\"alice\""), std::string::npos) << listed.out;
}

TEST_F(ReceiveCli, LeaveThenSendQueuesAndDrainKeepsWaitingMessages) {
  join("alice");
  ASSERT_TRUE(register_agent({"alice", "127.0.0.1:9", agent_.pid(), "2026-01-01T00:00:00Z"}, lumery()));
  ASSERT_EQ(lumo_run({"leave", "alice"}).status, 0);
  EXPECT_EQ(registered_address("alice", lumery()), std::nullopt);
  EXPECT_TRUE(platform::is_pid_alive(agent_.pid()));
  for (const std::string body : {"one", "two", "three"}) {
    EXPECT_EQ(lumo_run({"send", "--json", "alice", body}).out, R"({"target":"alice","status":"queued","queued":true})" "\n");
  }
  ASSERT_EQ(json_bodies(testing_support::output_json(lumo_run({"inbox", "alice", "--json"}))).size(), 3u);
  lumo_run({"send", "alice", "four"});
  lumo_run({"send", "alice", "five"});
  const Ran drained = lumo_run({"drain", "alice"});
  EXPECT_EQ(drained.status, 0) << drained.err;
  EXPECT_EQ(drained.out, "drained 3 messages from alice\n");
  EXPECT_EQ(json_bodies(testing_support::output_json(lumo_run({"inbox", "alice", "--peek", "--json"}))),
            (std::vector<std::string>{"four", "five"}));
  EXPECT_EQ(lumo_run({"drain", "ghost"}).status, 1);
}

TEST_F(ReceiveCli, DoctorFindsNothingToFailOnAnInitialisedHomeWithOnePerch) {
  if (!testing_support::can_run_program("git")) {
    GTEST_SKIP() << "no git program on the search path: the tracked directory check fails";
  }
  join("alice");
  const Ran doctor = lumo_run({"doctor", "--json"});
  const auto outcome = testing_support::output_json(doctor);
  ASSERT_TRUE(outcome.is_object()) << doctor.out << doctor.err;
  EXPECT_EQ(outcome["fail_count"], 0) << doctor.out;
  EXPECT_EQ(doctor.status, 0);
}

// A peer that connects, announces the largest frame and then sends nothing
// more, holding its connection open.
class StalledPeer {
 public:
  explicit StalledPeer(const std::string& address) {
    const auto parsed = platform::parse_socket_address(address);
    if (!parsed) return;
    auto connected = platform::connect(*parsed, 2s);
    if (!connected) return;
    const std::string announce{'\x01', '\x00', '\x10', '\x00', 'x'};  // 16 MiB, then one byte of it
    if (connected->write_all(announce)) connection_ = std::move(*connected);
  }
  bool stalling() const { return connection_.is_open(); }

 private:
  platform::Connection connection_;
};

TEST_F(ReceiveCli, AStalledPeerHoldsNeitherTheWaitNorOtherSenders) {
  join("alice");
  {
    const auto started = std::chrono::steady_clock::now();
    auto waiting = std::async(std::launch::async, [] { return lumo_run({"inbox", "alice", "--wait", "2", "--json"}); });
    ASSERT_TRUE(registered("alice"));
    StalledPeer peer(*registered_address("alice", lumery()));
    ASSERT_TRUE(peer.stalling());
    const Ran read = waiting.get();
    EXPECT_EQ(read.out, "[]\n") << read.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, testing_support::time_bound(3500ms)) << "the wait was 2 s";
  }
  auto waiting = std::async(std::launch::async, [] { return lumo_run({"inbox", "alice", "--wait", "20", "--json"}); });
  ASSERT_TRUE(registered("alice"));
  StalledPeer peer(*registered_address("alice", lumery()));
  ASSERT_TRUE(peer.stalling());
  const auto started = std::chrono::steady_clock::now();
  const Ran sent = lumo_run({"send", "--from", "bob", "alice", "past the stalled one"});
  EXPECT_EQ(sent.out, "delivered to alice (running agent)\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, testing_support::time_bound(2500ms));
  const Ran read = waiting.get();
  EXPECT_EQ(json_bodies(testing_support::output_json(read)), std::vector<std::string>{"past the stalled one"}) << read.err;
  // Stored once, shown once.
  EXPECT_EQ(testing_support::spool_bodies(lumery() / "alice"), std::vector<std::string>{"past the stalled one"});
  EXPECT_EQ(lumo_run({"inbox", "alice", "--json"}).out, "[]\n");
}

TEST_F(ReceiveCli, AReceiverKilledBeforeItStoredTheFrameNeverConfirmsIt) {
  if (testing_support::closes_in_order_on_reset()) {
    GTEST_SKIP() << "the killed receiver's connection is closed in order, not reset, as wine closes every socket, "
                    "so the sender cannot tell it from a confirmation";
  }
  join("alice");
  const fs::Path dir = lumery() / "alice";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(unregister("alice", lumery()));
    auto follower = start("follow", {"inbox", "alice", "--follow", "--json"});
    ASSERT_TRUE(follower);
    ASSERT_TRUE(registered("alice"));
    // The spool's lock is held, so the receiver reads the whole frame and
    // then waits to store it: it dies right there.
    auto lock = open_spool(dir);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(lock->exec("BEGIN EXCLUSIVE"));
    const std::string body = "round " + std::to_string(round);
    auto sending = std::async(std::launch::async, [&] { return lumo_run({"send", "alice", body}); });
    std::this_thread::sleep_for(800ms);
    follower->kill_now();
    follower->wait();
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(lock->exec("COMMIT"));
    const Ran sent = sending.get();
    EXPECT_EQ(sent.out, "alice is running but not reachable directly; queued in its spool\n") << sent.err;
    const auto bodies = testing_support::spool_bodies(dir);
    EXPECT_EQ(std::count(bodies.begin(), bodies.end(), body), 1) << "stored " << bodies.size() << " rows";
  }
}

TEST_F(ReceiveCli, OfTwoJoinsOfOneNewPerchAtOnceOneWins) {
  LiveChild other;
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "contested-" + std::to_string(round);
    auto first = std::async(std::launch::async, [&] { return lumo_run({"join", id, "--pid", std::to_string(agent_.pid())}); });
    auto second = std::async(std::launch::async, [&] { return lumo_run({"join", id, "--pid", std::to_string(other.pid())}); });
    const Ran a = first.get();
    const Ran b = second.get();
    EXPECT_EQ((a.status == 0) + (b.status == 0), 1) << a.out << a.err << b.out << b.err;
    const Ran& lost = a.status == 0 ? b : a;
    EXPECT_NE(lost.err.find("is held by running process"), std::string::npos) << lost.err;
  }
}

TEST_F(ReceiveCli, OddThingsInAPerchDirectoryAreNeitherFollowedNorCreated) {
  // A directory where the ready marker belongs keeps the perch announced:
  // leave says so instead of "left".
  join("alice");
  stdfs::remove(lumery() / "alice" / "ready");
  stdfs::create_directory(lumery() / "alice" / "ready");
  const Ran left = lumo_run({"leave", "alice"});
  EXPECT_EQ(left.status, 1) << left.out;
  EXPECT_NE(left.err.find("is not a file"), std::string::npos) << left.err;

  // Reading a perch that has no spool creates none.
  join("bob");
  EXPECT_EQ(lumo_run({"inbox", "bob", "--json"}).out, "[]\n");
  EXPECT_FALSE(stdfs::exists(lumery() / "bob" / "spool.db"));

  // A directory where the new-mail marker belongs is no marker: a waiting
  // reader does not spin on it.
  join("carol");
  stdfs::create_directory(lumery() / "carol" / ".has-messages");
  const auto before = testing_support::reaped_children_cpu_seconds();
  if (!before) GTEST_SKIP() << "the processor time of children is not counted here";
  EXPECT_EQ(lumo_run({"inbox", "carol", "--wait", "2", "--json"}).out, "[]\n");
  EXPECT_LT(*testing_support::reaped_children_cpu_seconds() - *before, 0.6) << "processor seconds in a 2 s wait";
}

TEST_F(ReceiveCli, AReceiverRefusesWhatASendingLumoWouldNotSend) {
  join("alice");
  auto waiting = std::async(std::launch::async, [] { return lumo_run({"inbox", "alice", "--wait", "3", "--json"}); });
  ASSERT_TRUE(registered("alice"));
  const auto address = platform::parse_socket_address(*registered_address("alice", lumery()));
  ASSERT_TRUE(address);
  struct Case {
    const char* name;
    std::string from;
    std::string body;
  };
  const Case cases[] = {
      {"empty body", "bob", ""},
      {"blank body", "bob", " \n\t "},
      {"NUL in the body", "bob", std::string("a\0b", 3)},
      {"sender with a control character", "bo\x1b[31mb", "hello"},
      {"sender that is not a perch id", "../bob", "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = platform::connect(*address, 2s);
    ASSERT_TRUE(connection);
    EXPECT_FALSE(deliver_message(*connection, c.from, c.body)) << "confirmed";
  }
  const Ran read = waiting.get();
  EXPECT_EQ(read.out, "[]\n") << read.err;
  EXPECT_TRUE(testing_support::spool_bodies(lumery() / "alice").empty());
}

TEST_F(ReceiveCli, RingTakesOnlyAReplyThatCameAfterTheQuestion) {
  join("alice");
  join("bob");
  ASSERT_TRUE(enqueue_message(once(lumery() / "alice"), "bob", "old news from bob"));
  const Ran rang = lumo_run({"ring", "--from", "alice", "bob", "anything new?", "--timeout", "0.5", "--json"});
  EXPECT_EQ(rang.status, 1) << rang.err;
  EXPECT_EQ(rang.out, R"({"target":"bob","status":"queued","reply":null})" "\n");
  EXPECT_EQ(json_bodies(testing_support::output_json(lumo_run({"inbox", "alice", "--json"}))),
            std::vector<std::string>{"old news from bob"});

  const Ran self = lumo_run({"ring", "--from", "alice", "alice", "hello me", "--timeout", "0.5"});
  EXPECT_EQ(self.status, 2) << self.out;
  EXPECT_EQ(self.out, "");
  EXPECT_TRUE(testing_support::spool_bodies(lumery() / "alice").size() == 1u) << "nothing was sent";
}


// The sender's side: a direct delivery counts only once the receiver has
// confirmed it; anything else leaves the message in the spool.
class ConfirmedDelivery : public ReceiveCli {
 protected:
  void SetUp() override {
    ReceiveCli::SetUp();
    join("alice");
  }
};

TEST_F(ConfirmedDelivery, ADeadAgentsAddressIsNeverDialled) {
  LoopbackListener stranger;  // another program now holds the dead agent's port
  ASSERT_TRUE(stranger.listening());
  ASSERT_TRUE(register_agent({"alice", stranger.address(), testing_support::reaped_pid(), "then"}, lumery()));
  const Ran sent = lumo_run({"send", "alice", "secret"});
  EXPECT_EQ(sent.out, "alice is running but not reachable directly; queued in its spool\n");
  EXPECT_EQ(stranger.received(300ms), std::nullopt);
  EXPECT_EQ(testing_support::spool_bodies(lumery() / "alice"), std::vector<std::string>{"secret"});
  EXPECT_EQ(registered_address("alice", lumery()), std::nullopt);
}

TEST_F(ConfirmedDelivery, APeerThatDoesNotConfirmTheWholeFrameLeavesTheMessageQueued) {
  struct Case {
    const char* name;
    LoopbackListener::Mode mode;
    std::size_t size;
  };
  const Case cases[] = {
      {"never reads", LoopbackListener::Mode::NeverRead, 4u << 20},
      {"resets after ten bytes", LoopbackListener::Mode::ResetAfterTen, 4u << 20},
      {"reads all, never closes", LoopbackListener::Mode::ReadAllKeepOpen, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackListener peer(c.mode);
    ASSERT_TRUE(peer.listening());
    // Registered as a receiver registers itself, so that the peer is dialled.
    settle_after_start(agent_.pid(), std::chrono::milliseconds{1});
    const auto now = std::chrono::system_clock::now();
    ASSERT_TRUE(register_agent({"alice", peer.address(), agent_.pid(), utc_time_text(now),
                                std::chrono::floor<std::chrono::milliseconds>(now).time_since_epoch().count()},
                               lumery()));
    const std::string body(c.size, 'q');
    const auto started = std::chrono::steady_clock::now();
    const Ran sent = lumo_run({"send", "alice"}, body, 20s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, testing_support::time_bound(12s));
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.out, "alice is running but not reachable directly; queued in its spool\n");
    const auto bodies = testing_support::spool_bodies(lumery() / "alice");
    ASSERT_FALSE(bodies.empty());
    EXPECT_TRUE(bodies.back() == body) << "the last spooled body has " << bodies.back().size() << " bytes";
    EXPECT_TRUE(registered_address("alice", lumery()));  // a live agent keeps its entry
  }
}

}  // namespace
}  // namespace lumo
