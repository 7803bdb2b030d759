// A natural back-and-forth of thousands of messages between two perches:
// `inbox --thread` walks it in one pass over the records, so doubling the
// thread roughly doubles the time, never quadruples it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/envelope.hpp"
#include "common/spool.hpp"
#include "support/lumo_cli.hpp"
#include "support/one_call.hpp"
#include "support/platform_facts.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

using testing_support::once;

using namespace testing_support;

class LongThread : public ScratchHome {
 protected:
  // alice and bob answer each other `count` times, each message replying to
  // the one before: the receiver's spool holds it, the sender's records it.
  // The id of the last message.
  std::string converse(int count) {
    const std::string names[2] = {"alice", "bob"};
    std::vector<QueuedMessage> received[2];
    std::vector<SentRecord> sent[2];
    std::vector<std::string> bodies;
    bodies.reserve(static_cast<std::size_t>(count));
    std::string previous;
    const std::int64_t start_ms = 1'700'000'000'000;
    for (int i = 0; i < count; ++i) {
      const int from = i % 2;
      const int to = 1 - from;
      Envelope envelope{new_message_id(), previous, 0, false, start_ms + i};
      bodies.push_back("message " + std::to_string(i));
      received[to].push_back({names[from], bodies.back(), envelope});
      sent[from].push_back({envelope.id, names[to], bodies.back(), previous, envelope.sent_ms, 0, false, "spool"});
      previous = envelope.id;
    }
    for (int side = 0; side < 2; ++side) {
      Spool spool(lumery() / names[side]);
      const auto stored = enqueue_messages(spool, received[side]);
      EXPECT_TRUE(stored) << stored.error().message;
      const auto recorded = record_sent(once(lumery() / names[side]), sent[side]);
      EXPECT_TRUE(recorded) << recorded.error().message;
    }
    return previous;
  }
};

TEST_F(LongThread, TheThreadOfAThousandsLongBackAndForthIsWalkedInOnePass) {
  for (const int full : {8000, 16000}) {
    const int count = under_address_sanitizer() ? full / 4 : full;
    SCOPED_TRACE(std::to_string(count) + " messages");
    for (const char* name : {"alice", "bob"}) std::filesystem::remove_all(lumery() / name);
    make_perch("alice", "listener", reaped_pid(), false);
    make_perch("bob", "listener", reaped_pid(), false);
    const std::string last = converse(count);
    const auto started = std::chrono::steady_clock::now();
    const Ran ran = run_lumo({"inbox", "alice", "--thread", last, "--json"}, std::nullopt, std::chrono::seconds(60));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(ran.status, 0) << ran.err;
    const auto thread = output_json(ran);
    ASSERT_EQ(thread.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(thread.front()["body"], "message 0");
    EXPECT_EQ(thread.back()["message_id"], last);
    for (std::size_t i = 1; i < thread.size(); ++i) {
      if (thread[i]["reply_to"] != thread[i - 1]["message_id"]) {
        ADD_FAILURE() << "message " << i << " is out of order";
        break;
      }
    }
    // One pass: 8,000 messages took 4.3 s, 16,000 took 17 s with the walk
    // that went over every record once per step of the thread.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    std::cout << "[ figures  ] " << count << " messages in " << ms << " ms\n";
    EXPECT_LT(took, time_bound(std::chrono::milliseconds(1500))) << ms << " ms for " << count << " messages";
  }
}

}  // namespace
}  // namespace lumo
