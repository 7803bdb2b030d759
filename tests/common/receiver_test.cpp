// The process's one receiver for a perch: every waiter of the process shares
// it, and a ring's expected reply is its own whoever else reads the perch.

#include "common/receiver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/net.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "support/one_call.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

using testing_support::once;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SharedReceiver : public testing_support::ScratchHome {
 protected:
  std::vector<std::string> taken_bodies(Receiver& receiver) {
    std::vector<std::string> bodies;
    const auto taken = receiver.take([&](const std::vector<SpoolMessage>& batch) {
      for (const SpoolMessage& m : batch) bodies.push_back(m.body);
      return true;
    });
    EXPECT_TRUE(taken.has_value()) << taken.error().message;
    return bodies;
  }
};

TEST_F(SharedReceiver, EveryWaiterOfTheProcessSharesOneListenerAndEntry) {
  const Home home = zet();
  const Perch perch = perch_of("me");
  auto first = Receiver::open(home, perch);
  auto second = Receiver::open(home, perch);
  EXPECT_EQ(first.get(), second.get());
  ASSERT_TRUE(first->reachable());
  const auto entry = registered_entry("me", home.lumery);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->address, *first->address());
  {
    // A waiter that comes and goes (a ring, a waiting call) leaves the entry as it was.
    Receiver::Waiter ring(Receiver::open(home, perch));
    ring.expect_reply("bob", 0);
  }
  second.reset();
  EXPECT_EQ(registered_entry("me", home.lumery)->address, *first->address());
  first.reset();
  EXPECT_FALSE(registered_entry("me", home.lumery).has_value()) << "the last holder unregisters";
  // Opened again after all let go, it is a new receiver.
  EXPECT_TRUE(Receiver::open(home, perch)->reachable());
}

TEST_F(SharedReceiver, AnExpectedReplyIsTheRingsWhoeverLooksFirst) {
  const Home home = zet();
  const Perch perch = perch_of("me");
  ASSERT_TRUE(enqueue_message(once(perch.dir), "bob", "before the question"));
  const auto asked_after = newest_message_id(once(perch.dir));
  ASSERT_TRUE(asked_after.has_value());
  Receiver::Waiter ring(Receiver::open(home, perch));
  ring.expect_reply("bob", *asked_after);
  Receiver::Waiter inbox(Receiver::open(home, perch));
  ASSERT_TRUE(enqueue_message(once(perch.dir), "carol", "for anyone"));
  ASSERT_TRUE(enqueue_message(once(perch.dir), "bob", "the reply"));
  ASSERT_TRUE(enqueue_message(once(perch.dir), "bob", "after the reply"));

  // The other readers (a peek for a notice, an inbox) never see the reply.
  const auto peeked = inbox.receiver().peek();
  ASSERT_TRUE(peeked.has_value());
  std::vector<std::string> seen;
  for (const SpoolMessage& m : *peeked) seen.push_back(m.body);
  EXPECT_EQ(seen, (std::vector<std::string>{"before the question", "for anyone", "after the reply"}));
  EXPECT_EQ(taken_bodies(inbox.receiver()),
            (std::vector<std::string>{"before the question", "for anyone", "after the reply"}));
  // The ring was woken by its reply being set aside, and takes it.
  EXPECT_TRUE(ring.wait(Clock::now() + 2s, /*heed_marker=*/false));
  std::vector<std::string> replied;
  const auto taken = ring.take_reply([&](const std::vector<SpoolMessage>& reply) {
    replied.push_back(reply.front().body);
    return true;
  });
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, 1u);
  EXPECT_EQ(replied, std::vector<std::string>{"the reply"});
  EXPECT_EQ(pending_messages(once(perch.dir))->size(), 0u);
}

TEST_F(SharedReceiver, AReplyTheRingDidNotShowWaitsAgainForTheOthers) {
  const Home home = zet();
  const Perch perch = perch_of("me");
  auto receiver = Receiver::open(home, perch);
  {
    Receiver::Waiter ring(receiver);
    ring.expect_reply("bob", 0);
    ASSERT_TRUE(enqueue_message(once(perch.dir), "bob", "a reply nobody showed"));
    EXPECT_TRUE(receiver->peek()->empty()) << "set aside for the ring";
    // The ring's output failed: the reply is not lost.
    EXPECT_FALSE(ring.take_reply([](const std::vector<SpoolMessage>&) { return false; }).has_value());
    ring.expect_reply("bob", 1'000'000);  // the ring gives up on it
  }
  EXPECT_EQ(taken_bodies(*receiver), std::vector<std::string>{"a reply nobody showed"});
  {
    // A ring that ends (cancelled, timed out) with its reply set aside gives it back.
    Receiver::Waiter ring(receiver);
    ring.expect_reply("bob", 0);
    ASSERT_TRUE(enqueue_message(once(perch.dir), "bob", "set aside, then the ring ended"));
    EXPECT_TRUE(receiver->peek()->empty());
  }
  EXPECT_EQ(taken_bodies(*receiver), std::vector<std::string>{"set aside, then the ring ended"});
}

TEST_F(SharedReceiver, AFrameWakesEveryWaiterAtOnce) {
  const Home home = zet();
  const Perch perch = perch_of("me");
  auto receiver = Receiver::open(home, perch);
  ASSERT_TRUE(receiver->reachable());
  std::vector<std::jthread> waiters;
  std::atomic<int> woken = 0;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      Receiver::Waiter waiter(receiver);
      if (waiter.wait(Clock::now() + 5s, /*heed_marker=*/false)) ++woken;
    });
  }
  std::this_thread::sleep_for(200ms);
  // A frame as a sender's lumo writes it is stored, and wakes them all at once.
  const auto address = platform::parse_socket_address(*receiver->address());
  ASSERT_TRUE(address.has_value());
  const auto sent_at = Clock::now();
  auto connection = platform::connect(*address, 2s);
  ASSERT_TRUE(connection.has_value());
  ASSERT_TRUE(deliver_message(*connection, "bob", "hello").has_value());
  waiters.clear();
  EXPECT_EQ(woken, 3);
  EXPECT_LT(Clock::now() - sent_at, 500ms);
}

}  // namespace
}  // namespace lumo
