#include "common/unread.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/platform/process.hpp"
#include "common/spool.hpp"
#include "support/one_call.hpp"
#include "support/run_together.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

using testing_support::once;

using testing_support::ScratchHome;

std::vector<std::string> bodies(const std::vector<SpoolMessage>& messages) {
  std::vector<std::string> out;
  for (const SpoolMessage& m : messages) out.push_back(m.body);
  return out;
}

class UnreadTest : public ScratchHome {
 protected:
  fs::Path perch() const { return lumery() / "target"; }

  void queue(const std::vector<std::pair<std::string, std::string>>& messages) {
    for (const auto& [from, body] : messages) ASSERT_TRUE(enqueue_message(once(perch()), from, body));
  }

  void sql(const std::string& statement) {
    auto db = open_spool(perch());
    ASSERT_TRUE(db);
    auto done = db->exec(statement);
    ASSERT_TRUE(done) << done.error().message;
  }

  std::vector<std::int64_t> delivered_column() {
    std::vector<std::int64_t> values;
    auto db = open_spool(perch());
    auto stmt = db->prepare("SELECT delivered FROM messages ORDER BY id");
    while (stmt && stmt->step().value_or(false)) values.push_back(stmt->column_int64(0).value_or(-99));
    return values;
  }

  // Takes the waiting messages with a reader that succeeds or fails.
  std::vector<std::string> take(bool succeed, const ClaimFilter& filter = {}) {
    std::vector<std::string> seen;
    (void)take_unread(once(perch()), [&](const std::vector<SpoolMessage>& batch) {
      for (const SpoolMessage& m : batch) seen.push_back(m.body);
      return succeed;
    }, filter);
    return seen;
  }
};

TEST_F(UnreadTest, MessagesAreMarkedDeliveredOnlyAfterTheyWereShown) {
  queue({{"a", "one"}, {"b", "two"}});
  ASSERT_TRUE(fs::exists(perch() / ".has-messages"));

  EXPECT_EQ(take(false), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(delivered_column(), (std::vector<std::int64_t>{0, 0}));  // failed: both wait again
  EXPECT_EQ(bodies(*peek_unread(once(perch()))), (std::vector<std::string>{"one", "two"}));

  EXPECT_EQ(take(true), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(delivered_column(), (std::vector<std::int64_t>{1, 1}));
  EXPECT_EQ(*pending_count(once(perch())), 0);
  EXPECT_FALSE(fs::exists(perch() / ".has-messages"));
  EXPECT_TRUE(take(true).empty());
}

TEST_F(UnreadTest, TakingSkipsExpiredRowsAndFiltersBySender) {
  queue({{"a", "first from a"}, {"b", "from b"}, {"a", "second from a"}, {"a", "expired"}});
  sql("UPDATE messages SET ttl_seconds = 10, created_at = created_at - 11 WHERE body = 'expired'");

  EXPECT_EQ(take(true, {"a", 1}), std::vector<std::string>{"first from a"});
  EXPECT_EQ(take(true, {"nobody", std::nullopt}), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(perch() / ".has-messages"));  // a filtered take leaves the marker
  EXPECT_EQ(take(true), (std::vector<std::string>{"from b", "second from a"}));
}

TEST_F(UnreadTest, ClaimsOfDeadReadersWaitAgainAndLiveClaimsAreLeftAlone) {
  testing_support::LiveChild live;
  queue({{"a", "claimed by the dead"}, {"a", "claimed by the living"}, {"a", "waiting"}});
  const std::int64_t dead = testing_support::reaped_pid();
  sql("UPDATE messages SET delivered = -" + std::to_string(dead) + " WHERE id = 1");
  sql("UPDATE messages SET delivered = -" + std::to_string(live.pid()) + " WHERE id = 2");

  EXPECT_EQ(*pending_count(once(perch())), 1);
  EXPECT_EQ(take(true), (std::vector<std::string>{"claimed by the dead", "waiting"}));
  EXPECT_EQ(delivered_column(), (std::vector<std::int64_t>{1, -static_cast<std::int64_t>(live.pid()), 1}));
}

// A claim records when it was made: a process that started after it holds a
// reader's id handed out again, and the claim waits again. A claim made
// without a time (by an older reader) stays while its pid runs.
TEST_F(UnreadTest, AClaimWhoseReadersIdWentToANewerProcessWaitsAgain) {
  testing_support::LiveChild live;
  queue({{"a", "claimed before the process started"}, {"a", "claimed with no time"}, {"a", "claimed just now"}});
  const std::string claim = "-" + std::to_string(live.pid());
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  sql("UPDATE messages SET delivered = " + claim + ", claimed_at = " + std::to_string(now_ms - 3'600'000) +
      " WHERE id = 1");
  sql("UPDATE messages SET delivered = " + claim + ", claimed_at = 0 WHERE id = 2");
  sql("UPDATE messages SET delivered = " + claim + ", claimed_at = " + std::to_string(now_ms) + " WHERE id = 3");

  EXPECT_EQ(take(true), std::vector<std::string>{"claimed before the process started"});
  const std::int64_t held = -static_cast<std::int64_t>(live.pid());
  EXPECT_EQ(delivered_column(), (std::vector<std::int64_t>{1, held, held}));
}

TEST_F(UnreadTest, ConfirmingTouchesOnlyThisReadersClaims) {
  queue({{"a", "mine"}, {"a", "theirs"}});
  const std::uint32_t me = platform::current_pid();
  Spool spool(perch());
  const auto claimed = claim_pending(spool, me, {std::nullopt, 1});
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->size(), 1u);
  ASSERT_TRUE(confirm_claimed(spool, me + 1, {1, 2}));  // another reader's confirmation
  EXPECT_EQ(delivered_column(), (std::vector<std::int64_t>{-static_cast<std::int64_t>(me), 0}));
  ASSERT_TRUE(confirm_claimed(spool, me, {1, 2}));
  EXPECT_EQ(delivered_column(), (std::vector<std::int64_t>{1, 0}));
}

TEST_F(UnreadTest, DrainDeletesDeliveredAndExpiredRowsOnly) {
  testing_support::LiveChild live;
  queue({{"a", "delivered"}, {"a", "waiting"}, {"a", "expired"}, {"a", "claimed"}, {"a", "expired but claimed"}});
  sql("UPDATE messages SET delivered = 1 WHERE body = 'delivered'");
  sql("UPDATE messages SET ttl_seconds = 5, created_at = created_at - 60 WHERE body LIKE 'expired%'");
  sql("UPDATE messages SET delivered = -" + std::to_string(live.pid()) + " WHERE body LIKE '%claimed'");

  EXPECT_EQ(drain_spool(once(perch())), 2);
  std::vector<std::string> left;
  auto db = open_spool(perch());
  auto stmt = db->prepare("SELECT body FROM messages ORDER BY id");
  while (stmt->step().value_or(false)) left.push_back(*stmt->column_text(0));
  EXPECT_EQ(left, (std::vector<std::string>{"waiting", "claimed", "expired but claimed"}));
  EXPECT_EQ(drain_spool(once(perch())), 0);
}

TEST_F(UnreadTest, APerchWithoutASpoolIsReadAndDrainedWithoutCreatingOne) {
  ASSERT_TRUE(fs::create_directories(perch()));
  EXPECT_TRUE(peek_unread(once(perch()))->empty());
  EXPECT_EQ(drain_spool(once(perch())), 0);
  EXPECT_FALSE(fs::exists(perch() / "spool.db"));
}

// Takes unread messages of the perch args[0], five at a time in 50 rounds,
// writing each body it took as a line of the file <args[1]>/<index>.
LUMO_WORKER(unread_taker) {
  std::ofstream file(fs::Path(args.at(1)) / std::to_string(index));
  for (int round = 0; round < 50; ++round) {
    auto taken = take_unread(once(fs::Path(args.at(0))), [&](const std::vector<SpoolMessage>& batch) {
      for (const SpoolMessage& m : batch) file << m.body << "\n";
      file.flush();
      return static_cast<bool>(file);
    }, {std::nullopt, 5});
    if (!taken) {
      std::fprintf(stderr, "reader %d: %s\n", index, taken.error().message.c_str());
      return 1;
    }
  }
  return 0;
}

TEST_F(UnreadTest, ConcurrentReadersNeverTakeTheSameMessage) {
  constexpr int kMessages = 120;
  constexpr int kReaders = 4;
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(enqueue_message(once(perch()), "s", std::to_string(i)));
  const fs::Path out = root() / "taken";
  ASSERT_TRUE(fs::create_directories(out));
  const auto statuses =
      testing_support::run_together(kReaders, "unread_taker", {perch().string(), out.string()}, root());
  EXPECT_EQ(statuses, std::vector<int>(kReaders, 0));
  std::multiset<std::string> seen;
  for (int i = 0; i < kReaders; ++i) {
    std::ifstream file(out / std::to_string(i));
    for (std::string line; std::getline(file, line);) seen.insert(line);
  }
  std::multiset<std::string> expected;
  for (int i = 0; i < kMessages; ++i) expected.insert(std::to_string(i));
  EXPECT_EQ(seen, expected);  // every message exactly once
}

}  // namespace
}  // namespace lumo
