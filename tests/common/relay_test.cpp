#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/envelope.hpp"
#include "common/link/link_settings.hpp"
#include "common/link/outbox.hpp"
#include "common/link/relay.hpp"
#include "common/spool.hpp"
#include "common/link_fake.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

using testing_support::FakeLinkClient;
using testing_support::FakeLinkServer;

// A receipt for several messages keeps every line that names a message of a
// valid perch, whatever else the sending home put in it.
TEST(StoredReceipts, KeepOnlyLinesThatNameAMessageOfAPerch) {
  const std::string id(32, 'a');
  const std::string other(32, '5');
  struct Case {
    std::string body;
    std::vector<std::string> recipients;  // in order, each with the home
  };
  const std::vector<Case> cases = {
      {id + " bob\n", {"bob@desk"}},
      {id + " bob\n" + other + " " + perch_token("a.b") + "\n", {"bob@desk", "a.b@desk"}},
      {id + " bob", {"bob@desk"}},                        // no last newline
      {"\n\n" + id + " bob\n\n", {"bob@desk"}},           // empty lines
      {id + "bob\n", {}},                                 // no space
      {std::string(31, 'a') + " bob\n", {}},              // not a message id
      {std::string(32, 'A') + " bob\n", {}},              // upper-case digits
      {id + " " + "~zz\n", {}},                           // not a perch token
      {id + " \n", {}},                                   // no perch
      {id + " bob extra\n", {}},                          // more than one token
      // runs of one perch, the lines around them good or bad
      {id + " bob\n" + other + " bob\n" + id + " " + perch_token("a.b") + "\n" + other + " bob\n",
       {"bob@desk", "bob@desk", "a.b@desk", "bob@desk"}},
      {id + " ~zz\n" + other + " ~zz\n" + id + " bob\n" + other + " bob\n", {"bob@desk", "bob@desk"}},
      {std::string(31, 'a') + " bob\n" + id + " bob\n", {"bob@desk"}},
      {id + " bob\n" + other + " ~zz\n" + id + " \n", {"bob@desk"}},
      {id + " bob\n" + other + " bob extra\n" + other + " bob\n", {"bob@desk", "bob@desk"}},
  };
  for (const Case& c : cases) {
    const std::vector<ArrivedReceipt> read = receipts_in(c.body, "desk", RemoteState::Stored);
    std::vector<std::string> recipients;
    for (const ArrivedReceipt& one : read) {
      recipients.push_back(one.recipient);
      EXPECT_EQ(one.receipt.state, RemoteState::Stored);
      EXPECT_TRUE(one.message_id == id || one.message_id == other) << one.message_id;
    }
    EXPECT_EQ(recipients, c.recipients) << c.body;
  }
}

// Two homes over one server in memory: "a" sends, "b" (the fixture's home,
// with the perch bob) receives. Each side is driven one step at a time.
class RelayOverFake : public testing_support::ScratchHome {
 protected:
  struct Side {
    Home home;
    LinkSettings settings;
    std::mutex writes;
    std::optional<Outbox> outbox;
    std::optional<Relay> relay;
    std::unique_ptr<FakeLinkClient> client;
  };

  void SetUp() override {
    ScratchHome::SetUp();
    bob_ = fs::to_path(make_perch("bob", "listener", std::nullopt, false).string());
    const std::filesystem::path a_root = root() / "a";
    std::filesystem::create_directories(a_root / "lumery");
    ready(a_, Home{fs::to_path(a_root.string()), fs::to_path((a_root / "lumery").string())}, "a");
    ready(b_, zet(), "b");
  }

  void ready(Side& side, Home home, const std::string& name) {
    side.home = std::move(home);
    side.settings.name = name;
    side.settings.server = "nats://127.0.0.1:4222";
    auto outbox = Outbox::open(link_outbox_path(side.home));
    ASSERT_TRUE(outbox) << outbox.error().message;
    side.outbox.emplace(std::move(*outbox));
    auto own = Outbox::open(link_outbox_path(side.home));
    ASSERT_TRUE(own) << own.error().message;
    side.relay.emplace(side.home, side.settings, std::move(*own), side.writes);
    side.client = std::make_unique<FakeLinkClient>(server_, name);
    ASSERT_TRUE(side.client->ensure_stream());
    ASSERT_TRUE(side.client->subscribe());
  }

  // Queues a message from alice of home a to PERCH@b; answers its id.
  std::string send(const std::string& perch, const std::string& body) {
    OutgoingMail mail;
    mail.message_id = new_message_id();
    mail.to = {perch, "b"};
    mail.from_perch = "alice";
    mail.body = body;
    mail.envelope.id = mail.message_id;
    mail.envelope.sent_ms = 1;
    EXPECT_TRUE(a_.outbox->queue(mail));
    return mail.message_id;
  }
  // Home a publishes everything its outbox holds.
  std::uint64_t publish() {
    OutboxPublisher publisher(*a_.client, *a_.outbox, "a", 1024, a_.writes);
    std::uint64_t published = 0;
    for (;;) {
      const OutboxPublisher::Step step = publisher.step();
      EXPECT_FALSE(step.problem) << step.problem->message;
      published += step.published;
      if (!step.sent) break;
    }
    return published + publisher.settle().published;
  }
  // The side takes what its consumer delivers: the result of take_all.
  Result<void> take(Side& side) {
    auto arrived = side.client->fetch(500, std::chrono::milliseconds(0));
    EXPECT_TRUE(arrived);
    if (arrived->empty()) return {};
    return side.relay->take_all(*side.client, *arrived);
  }
  RemoteState state_at_a(const std::string& id, const std::string& recipient) {
    auto receipt = a_.outbox->receipt(id, recipient);
    EXPECT_TRUE(receipt && *receipt) << id;
    return receipt && *receipt ? (*receipt)->state : RemoteState::Queued;
  }
  std::vector<SpoolMessage> bobs_mail() {
    auto pending = pending_messages(bob_);
    EXPECT_TRUE(pending) << pending.error().message;
    return pending.value_or(std::vector<SpoolMessage>{});
  }

  FakeLinkServer server_;
  fs::Path bob_;
  Side a_;
  Side b_;
};

// Mail goes out, is stored once in the perch's spool under the sender's
// PERCH@HOME, and the sender hears "stored"; mail for a perch the home does
// not have comes back undeliverable with the reason. Whatever comes again
// (a publish repeated, a delivery repeated) is stored once.
TEST_F(RelayOverFake, MailIsStoredOnceAndItsSenderHearsWhatBecameOfIt) {
  const std::string first = send("bob", "first");
  const std::string second = send("bob", "second");
  const std::string lost = send("carol", "to nobody");
  EXPECT_EQ(publish(), 3u);

  ASSERT_TRUE(take(b_));
  std::vector<SpoolMessage> mail = bobs_mail();
  ASSERT_EQ(mail.size(), 2u);
  EXPECT_EQ(mail[0].from_id, "alice@a");
  EXPECT_EQ(mail[0].body, "first");
  EXPECT_EQ(mail[0].envelope.id, first);
  EXPECT_EQ(mail[1].body, "second");
  EXPECT_EQ(server_.unacknowledged("b"), 0u);

  ASSERT_TRUE(take(a_));
  EXPECT_EQ(state_at_a(first, "bob@b"), RemoteState::Stored);
  EXPECT_EQ(state_at_a(second, "bob@b"), RemoteState::Stored);
  EXPECT_EQ(state_at_a(lost, "carol@b"), RemoteState::Undeliverable);
  auto refused = a_.outbox->receipt(lost, "carol@b");
  ASSERT_TRUE(refused && *refused);
  EXPECT_NE((*refused)->reason.find("no perch named \"carol\""), std::string::npos) << (*refused)->reason;

  // The same messages once more, published and delivered again.
  const std::size_t kept = server_.stream("b").size();
  for (const auto& message : server_.stream("b")) {
    Publication again{message.subject, message.headers, message.body, new_message_id()};
    FakeLinkClient(server_, message.publisher).publish_all({again}, std::chrono::milliseconds(0));
  }
  EXPECT_EQ(server_.stream("b").size(), kept * 2);
  ASSERT_TRUE(take(b_));
  EXPECT_EQ(bobs_mail().size(), 2u);
  EXPECT_EQ(server_.unacknowledged("b"), 0u);
}

}  // namespace
}  // namespace lumo
