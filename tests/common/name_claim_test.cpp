#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/link/name_claim.hpp"
#include "common/link/relay.hpp"
#include "link_fake.hpp"

namespace lumo {
namespace {

using testing_support::FakeLinkClient;
using testing_support::FakeLinkServer;

constexpr std::string_view kList = R"({"online":[],"offline":[]})";
constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::int64_t kStaleMs = std::chrono::duration_cast<std::chrono::milliseconds>(kPresenceStale).count();

// The owner named in b's entry; empty when there is none.
std::string owner_of(FakeLinkServer& server) {
  const auto entries = server.presence();
  const auto found = entries.find("b");
  if (found == entries.end()) return "";
  const auto parsed = parse_presence("b", found->second);
  return parsed ? parsed->owner : "?";
}

// Who may take the name b, by what its entry holds when the link starts.
TEST(NameClaim, TakesANameOnlyWhereNoOtherHomesLiveLinkHoldsIt) {
  struct Case {
    const char* what;
    const char* entry_owner;  // nullptr: no entry
    std::int64_t entry_age_ms;
    const char* entry_run;
    bool taken;
  };
  const Case cases[] = {
      {"no entry", nullptr, 0, "", true},
      {"another home's, fresh", "other-home", 1'000, "r1", false},
      {"another home's, just under the stale age", "other-home", kStaleMs - 1'000, "r1", false},
      {"another home's, stale", "other-home", kStaleMs + 1'000, "r1", true},
      {"this home's, of a link that ended", "this-home", 1'000, "r1", true},
      {"a link that says not which home it is", "", 1'000, "", true},
  };
  for (const Case& c : cases) {
    FakeLinkServer server;
    FakeLinkClient client(server, "b");
    if (c.entry_owner != nullptr) {
      ASSERT_TRUE(client.put_presence("b", presence_value("b", kNow - c.entry_age_ms, kList, c.entry_owner, c.entry_run), 0));
    }
    NameClaim claim("b", "this-home");
    const auto told = claim.tell(client, kList, kNow);
    EXPECT_EQ(told.has_value(), c.taken) << c.what;
    if (!c.taken) {
      ASSERT_FALSE(told) << c.what;
      EXPECT_NE(told.error().message.find("another home runs a link under the name b"), std::string::npos)
          << c.what << ": " << told.error().message;
      EXPECT_EQ(owner_of(server), "other-home") << c.what << ": the refused link wrote over the entry";
    } else {
      ASSERT_TRUE(told) << c.what << ": " << told.error().message;
      EXPECT_FALSE(*told) << c.what;
      EXPECT_TRUE(claim.held()) << c.what;
      EXPECT_EQ(owner_of(server), "this-home") << c.what;
    }
  }
}

// Two links started at the same moment both find no entry (or the same
// stale one): the write of the second expects what is no longer there, and
// it is refused; the first keeps the name with each later write.
TEST(NameClaim, OfTwoLinksThatLookedAtTheSameEntryOnlyTheFirstToWriteRuns) {
  for (const bool stale_entry : {false, true}) {
    FakeLinkServer server;
    FakeLinkClient client(server, "b");
    if (stale_entry) {
      ASSERT_TRUE(client.put_presence("b", presence_value("b", kNow - 2 * kStaleMs, kList, "gone", "r0"), 0));
    }
    NameClaim first("b", "home-one");
    NameClaim second("b", "home-two");
    // The second looks, then the first writes before the second does.
    std::optional<Result<std::optional<LinkProblem>>> first_told;
    server.before_presence_write = [&] { first_told = first.tell(client, kList, kNow); };
    const auto second_told = second.tell(client, kList, kNow);
    ASSERT_TRUE(first_told && *first_told) << "stale entry " << stale_entry;
    ASSERT_FALSE(second_told) << "both links hold the name (stale entry " << stale_entry << ")";
    EXPECT_NE(second_told.error().message.find("another home runs a link under the name b"), std::string::npos)
        << second_told.error().message;
    EXPECT_FALSE(second.held());
    EXPECT_EQ(owner_of(server), "home-one");
    // The first keeps it.
    const auto kept = first.tell(client, kList, kNow + 10'000);
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_FALSE(*kept);
  }
}

// A link that holds the name loses it to a link that wrote over its entry
// (this home's link started again, or another home's after this one's entry
// went stale), and says so; an entry the server lost is taken again, and a
// write of its own whose answer was lost is recognised as its own.
TEST(NameClaim, AHeldNameIsKeptUntilAnotherLinkWritesOverIt) {
  FakeLinkServer server;
  FakeLinkClient client(server, "b");
  NameClaim claim("b", "this-home");
  ASSERT_TRUE(claim.tell(client, kList, kNow));

  server.lose_store();
  const auto again = claim.tell(client, kList, kNow + 10'000);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(owner_of(server), "this-home") << "the entry was not made again";

  // Its own write landed but the link did not hear of it: the entry is at a
  // revision it does not know, and is still its own.
  const auto entry = client.presence_of("b");
  ASSERT_TRUE(entry && *entry);
  ASSERT_TRUE(client.put_presence("b", presence_value("b", kNow + 15'000, kList, "this-home", claim.run()),
                                  (*entry)->revision));
  const auto own = claim.tell(client, kList, kNow + 20'000);
  ASSERT_TRUE(own) << own.error().message;

  NameClaim restarted("b", "this-home");
  ASSERT_TRUE(restarted.tell(client, kList, kNow + 25'000));
  const auto lost = claim.tell(client, kList, kNow + 30'000);
  ASSERT_FALSE(lost) << "two runs hold the name";
  EXPECT_NE(lost.error().message.find("wrote over its entry"), std::string::npos) << lost.error().message;
  EXPECT_TRUE(restarted.tell(client, kList, kNow + 35'000));
}

}  // namespace
}  // namespace lumo
