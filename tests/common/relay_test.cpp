#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/envelope.hpp"
#include "common/link/bundle.hpp"
#include "common/link/link_settings.hpp"
#include "common/link/link_state.hpp"
#include "common/link/outbox.hpp"
#include "common/link/relay.hpp"
#include "common/spool.hpp"
#include "common/link_fake.hpp"
#include "support/one_call.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

using testing_support::once;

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
  // A lifetime (`ttl_seconds`) counts from now.
  std::string send(const std::string& perch, const std::string& body, std::int64_t ttl_seconds = 0) {
    OutgoingMail mail;
    mail.message_id = new_message_id();
    mail.to = {perch, "b"};
    mail.from_perch = "alice";
    mail.body = body;
    mail.envelope.id = mail.message_id;
    mail.envelope.sent_ms = 1;
    if (ttl_seconds > 0) {
      mail.envelope.ttl_seconds = ttl_seconds;
      mail.envelope.sent_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    }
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
    EXPECT_TRUE(arrived) << arrived.error().message;
    if (!arrived) return std::unexpected(Error{arrived.error().message});
    if (arrived->empty()) return {};
    return side.relay->take_all(*side.client, *arrived);
  }
  // The side tells the senders what became of the mail it took.
  void tell(Side& side) {
    auto told = side.relay->tell_progress(*side.client, *side.outbox);
    EXPECT_TRUE(told) << told.error().message;
  }
  RemoteState state_at_a(const std::string& id, const std::string& recipient) {
    auto receipt = a_.outbox->receipt(id, recipient);
    EXPECT_TRUE(receipt && *receipt) << id;
    return receipt && *receipt ? (*receipt)->state : RemoteState::Queued;
  }
  std::vector<SpoolMessage> bobs_mail() {
    auto pending = pending_messages(once(bob_));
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

  tell(b_);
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

// Every waiting row of one home goes in bundles, bounded in count and in
// size (a message larger than the bound goes alone); rows published again
// after the server's answers were lost are the same bundles to the server,
// which keeps one of each.
TEST_F(RelayOverFake, RowsForOneHomeGoInBundlesThatARepeatDoesNotDouble) {
  constexpr std::size_t kSent = 150;
  const BundleLimits limits{64, 16384};
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kSent; ++i) ids.push_back(send("bob", "message " + std::to_string(i)));
  ids.push_back(send("bob", std::string(20000, 'x')));  // larger than a bundle
  ids.push_back(send("bob", "after the large one"));

  server_.answers_lost = true;
  {
    OutboxPublisher publisher(*a_.client, *a_.outbox, "a", 1024, a_.writes, limits);
    for (int i = 0; i < 4; ++i) (void)publisher.step();
    EXPECT_EQ(publisher.settle().published, 0u);
  }
  const std::vector<FakeLinkServer::Kept> bundles = server_.stream("b");
  ASSERT_EQ(bundles.size(), 5u);  // 64 + 64 + 22, then the large one alone, then the last
  EXPECT_EQ(read_bundle(bundles[0].body)->size(), 64u);
  EXPECT_EQ(read_bundle(bundles[2].body)->size(), 22u);
  EXPECT_EQ(read_bundle(bundles[3].body)->size(), 1u);
  for (const auto& bundle : bundles) {
    EXPECT_NE(bundle.subject.find(".~bundle.a"), std::string::npos);
    if (bundle.body.size() < 20000) {
      EXPECT_LE(bundle.body.size(), limits.bytes);
    }
  }
  server_.answers_lost = false;
  {
    OutboxPublisher publisher(*a_.client, *a_.outbox, "a", 1024, a_.writes, limits);
    (void)publisher.step();
    EXPECT_EQ(publisher.settle().published, kSent + 2);
  }
  EXPECT_EQ(server_.stream("b").size(), bundles.size());

  ASSERT_TRUE(take(b_));
  const std::vector<SpoolMessage> mail = bobs_mail();
  ASSERT_EQ(mail.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(mail[i].envelope.id, ids[i]);
  EXPECT_EQ(mail[7].body, "message 7");
  EXPECT_EQ(mail[kSent].body.size(), 20000u);
  EXPECT_EQ(server_.unacknowledged("b"), 0u);
  tell(b_);
  ASSERT_TRUE(take(a_));
  for (const std::string& id : ids) EXPECT_EQ(state_at_a(id, "bob@b"), RemoteState::Stored) << id;
}

// A perch whose spool cannot be written does not hold up the mail of the
// others, even in one bundle: their mail is stored at once; its own comes
// again and, after kCommitTries, goes back to its sender with the reason,
// and the bundle is acknowledged.
TEST_F(RelayOverFake, ABrokenSpoolIsTriedABoundedNumberOfTimesThenRefused) {
  const fs::Path broken = fs::to_path(make_perch("broken", "listener", std::nullopt, false).string());
  std::filesystem::create_directories(std::filesystem::path(fs::path_text(broken / kSpoolName)));
  const std::string to_broken = send("broken", "lost in a directory");
  const std::string to_bob = send("bob", "fine");
  EXPECT_EQ(publish(), 2u);
  ASSERT_EQ(server_.stream("b").size(), 1u);

  for (std::uint64_t attempt = 1; attempt <= kCommitTries; ++attempt) {
    EXPECT_FALSE(take(b_)) << "attempt " << attempt;  // the broken spool's error is told
    EXPECT_EQ(bobs_mail().size(), 1u);
    EXPECT_EQ(server_.unacknowledged("b"), attempt < kCommitTries ? 1u : 0u) << "attempt " << attempt;
    server_.ack_wait_over("b");
  }
  ASSERT_TRUE(take(b_));  // nothing comes again
  tell(b_);
  ASSERT_TRUE(take(a_));
  EXPECT_EQ(state_at_a(to_bob, "bob@b"), RemoteState::Stored);
  auto refused = a_.outbox->receipt(to_broken, "broken@b");
  ASSERT_TRUE(refused && *refused);
  EXPECT_EQ((*refused)->state, RemoteState::Undeliverable);
  EXPECT_NE((*refused)->reason.find("spool of the perch \"broken\" cannot be written"), std::string::npos)
      << (*refused)->reason;
}

// A receipt the server refuses (the receiving home may not publish to that
// sender) holds up no acknowledgement; it is kept and goes out once the
// server takes it.
TEST_F(RelayOverFake, ARefusedReceiptIsKeptAndSentLaterWithoutHoldingMail) {
  bool refusing = true;
  server_.refuse = [&](const std::string& publisher, const Publication& one) {
    return refusing && publisher == "b" && one.subject.starts_with("lumo.a.");
  };
  const std::string first = send("bob", "first");
  const std::string lost = send("nobody", "to no perch");
  EXPECT_EQ(publish(), 2u);
  ASSERT_TRUE(take(b_));
  EXPECT_EQ(bobs_mail().size(), 1u);
  EXPECT_EQ(server_.unacknowledged("b"), 0u);
  EXPECT_FALSE(b_.relay->tell_progress(*b_.client, *b_.outbox));
  ASSERT_TRUE(take(a_));
  EXPECT_EQ(state_at_a(first, "bob@b"), RemoteState::Published);

  // More mail meanwhile is not held up either.
  const std::string second = send("bob", "second");
  EXPECT_EQ(publish(), 1u);
  ASSERT_TRUE(take(b_));
  EXPECT_EQ(bobs_mail().size(), 2u);
  EXPECT_EQ(server_.unacknowledged("b"), 0u);

  refusing = false;
  tell(b_);
  ASSERT_TRUE(take(a_));
  EXPECT_EQ(state_at_a(first, "bob@b"), RemoteState::Stored);
  EXPECT_EQ(state_at_a(second, "bob@b"), RemoteState::Stored);
  EXPECT_EQ(state_at_a(lost, "nobody@b"), RemoteState::Undeliverable);
}

// What a home may not put in a bundle: a sending perch that names another
// home (it would show as that home's), a sender that is no perch id, a
// message without an id, or no text. Each comes back undeliverable; the
// good entry beside them is stored.
TEST_F(RelayOverFake, EntriesABundleMayNotCarryAreRefusedWithTheReason) {
  struct Case {
    std::string from_token;
    std::string body;
    bool with_id;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {perch_token("mallory@b"), "forged", true, "names another home"},
      {perch_token("eve@c"), "forged", true, "names another home"},
      {"~zz", "bad sender", true, "not a perch id"},
      {"alice", "   ", true, "empty or not UTF-8"},
      {"alice", "\xff\xfe", true, "empty or not UTF-8"},
  };
  std::string bundle;
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    Envelope envelope;
    envelope.id = new_message_id();
    ids.push_back(envelope.id);
    add_bundle_entry(bundle, "bob", c.from_token, envelope_line(envelope), c.body);
  }
  Envelope good;
  good.id = new_message_id();
  add_bundle_entry(bundle, "bob", "alice", envelope_line(good), "fine");
  add_bundle_entry(bundle, "bob", "alice", "no envelope", "no id");  // dropped: no id to answer with
  ASSERT_TRUE(a_.client->publish_all({{"lumo.b.~bundle.a", {}, bundle, "hand-made"}}, std::chrono::milliseconds(0)));

  ASSERT_TRUE(take(b_));
  const std::vector<SpoolMessage> mail = bobs_mail();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].from_id, "alice@a");
  EXPECT_EQ(server_.unacknowledged("b"), 0u);
  tell(b_);
  ASSERT_TRUE(take(a_));
  std::map<std::string, std::string> reasons;
  for (const auto& message : server_.stream("a")) {
    if (message.subject != "lumo.a.~undeliverable.b") continue;
    std::string id, why;
    for (const auto& [key, value] : message.headers) {
      if (key == "Lumo-Message-Id") id = value;
      if (key == "Lumo-Reason") why = value;
    }
    reasons[id] = why;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(reasons.contains(ids[i])) << cases[i].body;
    EXPECT_NE(reasons[ids[i]].find(cases[i].reason), std::string::npos) << reasons[ids[i]];
  }
  EXPECT_EQ(reasons.size(), cases.size());
}

// A bundle is read back exactly as written, and anything that is not that
// form is not a bundle at all.
TEST(Bundle, ReadsBackWhatWasWrittenAndRefusesEveryOtherForm) {
  std::string bundle;
  add_bundle_entry(bundle, "bob", "", "envelope one", "two\nlines");
  add_bundle_entry(bundle, "a~2eb", "alice", "", "x");
  EXPECT_EQ(bundle.size(), bundle_entry_size("bob", "", "envelope one", "two\nlines") +
                               bundle_entry_size("a~2eb", "alice", "", "x"));
  const auto read = read_bundle(bundle);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].perch_token, "bob");
  EXPECT_EQ((*read)[0].from_token, "");
  EXPECT_EQ((*read)[0].envelope_line, "envelope one");
  EXPECT_EQ((*read)[0].body, "two\nlines");
  EXPECT_EQ((*read)[1].perch_token, "a~2eb");
  EXPECT_EQ((*read)[1].from_token, "alice");
  EXPECT_EQ((*read)[1].body, "x");

  for (const std::string& bad : std::vector<std::string>{
           "",                          // no entry
           "bob - 1 1\nab",             // no newline after the body
           "bob - 1 1\nabc",            // something else after the body
           "bob - 1 2\nab\n",           // the body runs past the end
           "bob - 9 1\nab\n",           // so does the envelope
           "bob - 01 1\na\n\n",         // a leading zero
           "bob - -1 1\nab\n",          // a sign
           "bob - 1\nab\n",             // a field missing
           "bob  - 1 1\nab\n",          // an empty field
           "bob - 1 1 1\nab\n",         // a field too many
           "bob - 99999999999999 1\nab\n",
           bundle + "x",                // a good bundle, then a stray byte
       }) {
    EXPECT_FALSE(read_bundle(bad)) << bad;
  }
}

// The link run over the server in memory: it makes a stream and a consumer
// the server lost (and says so), tells the doctor it runs, and stops with an
// error once it could move no mail for its stall limit.
TEST_F(RelayOverFake, ARunningLinkRemakesWhatTheServerLostAndStopsWhenItCannotMoveMail) {
  std::mutex log_lock;
  std::vector<std::string> log;
  std::atomic<bool> stop{false};
  const auto logged = [&](std::string_view text) {
    const std::lock_guard lock(log_lock);
    return std::ranges::any_of(log, [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  RelayHooks hooks{[&](const std::string& line) {
                     const std::lock_guard lock(log_lock);
                     log.push_back(line);
                   },
                   [&] { return stop.load(); }};
  const LinkConnector connect = [&](std::chrono::milliseconds) -> std::expected<std::unique_ptr<LinkClient>, LinkProblem> {
    return std::make_unique<FakeLinkClient>(server_, "b");
  };
  std::optional<Result<RelayCounts>> ran;
  std::thread link([&] { ran = run_link(b_.home, b_.settings, connect, hooks); });
  const auto until = [&](auto done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  };
  send("bob", "before");
  EXPECT_EQ(publish(), 1u);
  EXPECT_TRUE(until([&] { return bobs_mail().size() == 1; }));
  const auto state = read_link_state(b_.home);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->server, "fake://server");
  EXPECT_EQ(link_running(state, state->updated_ms), LinkRunning::Running);

  server_.lose_store();
  EXPECT_TRUE(until([&] { return logged("made this home's consumer home-b"); })) << [&] {
    const std::lock_guard lock(log_lock);
    std::string all;
    for (const std::string& line : log) all += line + "\n";
    return all;
  }();
  EXPECT_TRUE(logged("made this home's stream LUMO-b"));
  send("bob", "after");
  EXPECT_EQ(publish(), 2u);  // "before" too: a's stream was made anew and b never told a it stored it
  EXPECT_TRUE(until([&] { return bobs_mail().size() == 2; }));
  stop = true;
  link.join();
  ASSERT_TRUE(ran && *ran) << (ran ? ran->error().message : "");
  EXPECT_FALSE(read_link_state(b_.home)) << "a link stopped in order leaves no state behind";

  // No server at all: after the stall limit the link stops with an error.
  stop = false;
  hooks.stall_limit = std::chrono::seconds(1);
  const auto begun = std::chrono::steady_clock::now();
  const auto stalled = run_link(b_.home, b_.settings, [](std::chrono::milliseconds) -> std::expected<std::unique_ptr<LinkClient>, LinkProblem> {
    return std::unexpected(LinkProblem{"cannot reach the server: No server available"});
  }, hooks);
  ASSERT_FALSE(stalled);
  EXPECT_NE(stalled.error().message.find("no mail could be moved for 1 s (cannot reach the server"), std::string::npos)
      << stalled.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
}

// Published mail stays in the sender's outbox until its home says it stored
// it: a server that lost its store (a stream made anew) gets it again, and
// once stored it is gone from the outbox, so a later loss publishes nothing.
TEST_F(RelayOverFake, MailTheServerLostIsPublishedAgainUntilItsHomeStoredIt) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(send("bob", "waiting " + std::to_string(i)));
  EXPECT_EQ(publish(), 3u);
  EXPECT_EQ(a_.outbox->waiting_count().value_or(-1), 0);
  server_.lose_store();  // before b's link took any of it

  OutboxPublisher::Step again;
  {
    OutboxPublisher publisher(*a_.client, *a_.outbox, "a", 1024, a_.writes);
    again = publisher.step();
    (void)publisher.settle();
  }
  ASSERT_EQ(again.again.size(), 1u);
  EXPECT_EQ(again.again[0], (std::pair<std::string, std::int64_t>{"b", 3}));
  ASSERT_TRUE(b_.client->subscribe());
  ASSERT_TRUE(a_.client->subscribe());
  ASSERT_TRUE(take(b_));
  ASSERT_EQ(bobs_mail().size(), 3u);
  tell(b_);
  ASSERT_TRUE(take(a_));
  for (const std::string& id : ids) EXPECT_EQ(state_at_a(id, "bob@b"), RemoteState::Stored);
  auto sent = a_.outbox->sent_streams();
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->empty()) << "stored mail is still kept as sent";

  server_.lose_store();
  OutboxPublisher publisher(*a_.client, *a_.outbox, "a", 1024, a_.writes);
  const OutboxPublisher::Step nothing = publisher.step();
  EXPECT_TRUE(nothing.again.empty());
  EXPECT_FALSE(nothing.sent);
  EXPECT_TRUE(server_.stream("b").empty());
}

// One name, one home: a second home whose link runs under a name another
// home's live link holds is refused with a sentence; the first home's own
// link, started again, is not.
TEST_F(RelayOverFake, ASecondHomeUnderANameAnotherLiveHomeHoldsIsRefused) {
  std::atomic<bool> stop{false};
  std::atomic<int> lines{0};
  RelayHooks hooks{[&](const std::string&) { ++lines; }, [&] { return stop.load(); },
                   [] { return std::optional<std::string>("{\"online\":[],\"offline\":[]}"); }};
  const LinkConnector connect = [&](std::chrono::milliseconds) -> std::expected<std::unique_ptr<LinkClient>, LinkProblem> {
    return std::make_unique<FakeLinkClient>(server_, "b");
  };
  std::optional<Result<RelayCounts>> first;
  std::thread link([&] { first = run_link(b_.home, b_.settings, connect, hooks); });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_.presence().contains("b") && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(server_.presence().contains("b"));

  const std::filesystem::path other_root = root() / "other";
  std::filesystem::create_directories(other_root / "lumery");
  const Home other{fs::to_path(other_root.string()), fs::to_path((other_root / "lumery").string())};
  ASSERT_TRUE(Outbox::open(link_outbox_path(other)));
  std::atomic<bool> never{false};
  RelayHooks second = hooks;
  second.stop = [&] { return never.load(); };
  const auto refused = run_link(other, b_.settings, connect, second);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("another home runs a link under the name b"), std::string::npos)
      << refused.error().message;

  stop = true;
  link.join();
  ASSERT_TRUE(first && *first);
  // b's own link again, at once: its own entry is no other home's.
  std::atomic<int> polls{0};
  RelayHooks again = hooks;
  again.stop = [&] { return ++polls > 200; };
  EXPECT_TRUE(run_link(b_.home, b_.settings, connect, again));
}

// A batch is taken in two steps, the next one stored while the one before
// it is noted: stored but not finished, nothing of it is acknowledged, and
// a link that stops there loses nothing (the server brings it again, and it
// is stored once); finishing one batch acknowledges its own messages only.
TEST_F(RelayOverFake, ABatchStoredButNotFinishedIsNotAcknowledged) {
  const auto fetch_b = [&] {
    auto arrived = b_.client->fetch(500, std::chrono::milliseconds(0));
    EXPECT_TRUE(arrived) << arrived.error().message;
    return arrived.value_or(std::vector<ArrivedMessage>{});
  };
  const std::string first = send("bob", "first");
  EXPECT_EQ(publish(), 1u);
  const std::vector<ArrivedMessage> one = fetch_b();
  ASSERT_EQ(one.size(), 1u);
  {
    const auto dropped = b_.relay->store_all(*b_.client, one);  // the link stops before finishing it
    EXPECT_EQ(bobs_mail().size(), 1u);
    EXPECT_EQ(server_.unacknowledged("b"), 1u);
  }
  server_.ack_wait_over("b");
  const std::vector<ArrivedMessage> again = fetch_b();
  ASSERT_EQ(again.size(), 1u);
  const auto stored_again = b_.relay->store_all(*b_.client, again);
  const std::string second = send("bob", "second");
  EXPECT_EQ(publish(), 1u);
  const std::vector<ArrivedMessage> two = fetch_b();
  ASSERT_EQ(two.size(), 1u);
  const auto stored_two = b_.relay->store_all(*b_.client, two);
  EXPECT_EQ(bobs_mail().size(), 2u);
  EXPECT_EQ(server_.unacknowledged("b"), 2u);
  ASSERT_TRUE(b_.relay->finish_taking(*b_.client, again, *stored_again));
  EXPECT_EQ(server_.unacknowledged("b"), 1u);
  ASSERT_TRUE(b_.relay->finish_taking(*b_.client, two, *stored_two));
  EXPECT_EQ(server_.unacknowledged("b"), 0u);
  tell(b_);
  ASSERT_TRUE(take(a_));
  EXPECT_EQ(state_at_a(first, "bob@b"), RemoteState::Stored);
  EXPECT_EQ(state_at_a(second, "bob@b"), RemoteState::Stored);
  EXPECT_EQ(bobs_mail().size(), 2u);
}

// Mail whose state changed in its spool before the link noted it for its
// sender (a reader showed or acknowledged it between the spool's commit and
// the link's note) is told at the next look, although the look in between
// saw that change before the mail was watched.
TEST_F(RelayOverFake, MailReadBeforeItWasNotedIsToldAtTheNextLook) {
  const std::string first = send("bob", "first");
  EXPECT_EQ(publish(), 1u);
  ASSERT_TRUE(take(b_));
  tell(b_);
  const std::string second = send("bob", "second");
  EXPECT_EQ(publish(), 1u);
  auto arrived = b_.client->fetch(500, std::chrono::milliseconds(0));
  ASSERT_TRUE(arrived && arrived->size() == 1u);
  const auto stored = b_.relay->store_all(*b_.client, *arrived);
  {
    Spool reader(bob_);  // another connection, as the reading program's
    auto acknowledged = acknowledge_message(reader, second, 1);
    ASSERT_TRUE(acknowledged && *acknowledged);
  }
  tell(b_);  // sees bob's change, but not yet the second message as watched
  ASSERT_TRUE(b_.relay->finish_taking(*b_.client, *arrived, *stored));
  tell(b_);
  ASSERT_TRUE(take(a_));
  EXPECT_EQ(state_at_a(first, "bob@b"), RemoteState::Stored);
  EXPECT_EQ(state_at_a(second, "bob@b"), RemoteState::Acknowledged);
}

// The watched mail of a spool no other program changes is read again when
// the clock alone changes what its senders are to hear: a message whose
// time runs out unshown is told expired within a second or two of it, not
// at a fixed round of reading everything again, also when it came to a
// spool whose watched mail was read before it came (the link's own commit
// is no change by another program); mail without a lifetime stays stored.
TEST_F(RelayOverFake, MailWhoseTimeRunsOutUnshownIsToldExpiredWhenItRunsOut) {
  const std::string kept = send("bob", "lives on");
  EXPECT_EQ(publish(), 1u);
  ASSERT_TRUE(take(b_));
  tell(b_);
  const std::string brief = send("bob", "lives a second", 1);
  EXPECT_EQ(publish(), 1u);
  ASSERT_TRUE(take(b_));
  tell(b_);
  ASSERT_TRUE(take(a_));
  ASSERT_EQ(state_at_a(kept, "bob@b"), RemoteState::Stored);
  ASSERT_EQ(state_at_a(brief, "bob@b"), RemoteState::Stored);
  const auto begun = std::chrono::steady_clock::now();
  while (state_at_a(brief, "bob@b") != RemoteState::Expired &&
         std::chrono::steady_clock::now() - begun < std::chrono::seconds(6)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tell(b_);
    ASSERT_TRUE(take(a_));
  }
  EXPECT_EQ(state_at_a(brief, "bob@b"), RemoteState::Expired);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(4));
  EXPECT_EQ(state_at_a(kept, "bob@b"), RemoteState::Stored);
}

// A message's lifetime counts from when its sender sent it: a message of 60
// s sent 50 s ago has about 10 s left here; one whose time ran out on the way
// has a second; a sender's clock ahead of this one takes nothing off.
TEST_F(RelayOverFake, ALifetimeCountsFromWhenTheSenderSentIt) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  struct Case {
    std::int64_t ttl;
    std::int64_t sent_ago_ms;
    std::int64_t low;
    std::int64_t high;
  };
  const std::vector<Case> cases = {{60, 50'000, 9, 10}, {2, 4'000, 1, 1}, {60, -30'000, 60, 60}, {60, 0, 59, 60}};
  std::string bundle;
  for (const Case& c : cases) {
    Envelope envelope;
    envelope.id = new_message_id();
    envelope.ttl_seconds = c.ttl;
    envelope.sent_ms = now - c.sent_ago_ms;
    add_bundle_entry(bundle, "bob", "alice", envelope_line(envelope), "lives " + std::to_string(c.ttl));
  }
  ASSERT_TRUE(a_.client->publish_all({{"lumo.b.~bundle.a", {}, bundle, "timed"}}, std::chrono::milliseconds(0)));
  ASSERT_TRUE(take(b_));
  auto rows = rows_with_ids(once(bob_));
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::int64_t ttl = (*rows)[i].message.envelope.ttl_seconds;
    EXPECT_GE(ttl, cases[i].low) << i;
    EXPECT_LE(ttl, cases[i].high) << i;
  }
}

}  // namespace
}  // namespace lumo
