#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/link/link_settings.hpp"
#include "common/link/outbox.hpp"
#include "common/util/fs.hpp"
#include "support/platform_facts.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

namespace stdfs = std::filesystem;
using testing_support::ScratchHome;
using testing_support::write_file;

TEST(RemotePerch, TellsAnotherHomesPerchFromThisHomesIds) {
  struct Case {
    const char* target;
    const char* perch;  // empty: local
    const char* home;
  };
  const Case cases[] = {
      {"bob@laptop", "bob", "laptop"},
      {"bob@desk@laptop", "bob@desk", "laptop"},  // the last "@" splits
      {"bob", "", ""},
      {"bob@here", "", ""},           // this home's own name: local
      {"@laptop", "", ""},            // no perch before the "@"
      {"bob@", "", ""},               // no home after it
      {"bob@Laptop", "", ""},         // upper case is no home name
      {"bob@lap.top", "", ""},        // nor is a dot
      {"bo/b@laptop", "", ""},        // not a perch id
      {"CON@laptop", "", ""},         // a device name is no perch id either
  };
  for (const Case& c : cases) {
    const auto remote = remote_perch(c.target, "here");
    if (std::string(c.perch).empty()) {
      EXPECT_FALSE(remote) << c.target;
    } else {
      ASSERT_TRUE(remote) << c.target;
      EXPECT_EQ(remote->perch, c.perch) << c.target;
      EXPECT_EQ(remote->home, c.home) << c.target;
      EXPECT_EQ(remote->address(), c.target);
    }
  }
  EXPECT_EQ(local_id("bob@here", "here"), "bob");
  EXPECT_EQ(local_id("bob@laptop", "here"), "bob@laptop");
  EXPECT_EQ(local_id("@here", "here"), "@here");  // a group, not a perch
}

TEST(LinkSettings, RefusesWhatWouldLeakOrCannotWork) {
  const auto with = [](auto change) {
    LinkSettings settings;
    settings.name = "laptop";
    settings.server = "nats://127.0.0.1:4222";
    change(settings);
    return check_link_settings(settings);
  };
  EXPECT_TRUE(with([](LinkSettings&) {}));
  EXPECT_TRUE(with([](LinkSettings& s) { s.server = "nats://[::1]:4222"; }));
  EXPECT_TRUE(with([](LinkSettings& s) { s.server = "nats://localhost:4222"; }));
  EXPECT_TRUE(with([](LinkSettings& s) { s.server = "tls://nats.example.org:4222"; }));
  // Every address of 127.0.0.0/8 is this machine; so is a cluster all of whose servers are.
  EXPECT_TRUE(with([](LinkSettings& s) { s.server = "nats://127.0.0.2:4222"; }));
  EXPECT_TRUE(with([](LinkSettings& s) { s.server = "nats://127.255.0.9:4222"; }));
  EXPECT_TRUE(with([](LinkSettings& s) { s.server = "nats://127.0.0.1:4222,nats://127.0.0.2:4223,nats://[::1]:4224"; }));
  EXPECT_TRUE(with([](LinkSettings& s) { s.server = "tls://a.example.org:4222,tls://b.example.org:4222"; }));
  EXPECT_EQ(server_urls("nats://a:1,nats://b:2"), (std::vector<std::string>{"nats://a:1", "nats://b:2"}));
  EXPECT_TRUE(with([](LinkSettings& s) {
    s.server = "nats://10.0.0.2:4222";
    s.insecure = true;
  }));
  struct Refused {
    const char* why;
    void (*change)(LinkSettings&);
    const char* says;
  };
  const Refused refused[] = {
      {"plain text off this machine", [](LinkSettings& s) { s.server = "nats://10.0.0.2:4222"; }, "plain text"},
      {"not 127.0.0.0/8", [](LinkSettings& s) { s.server = "nats://128.0.0.1:4222"; }, "plain text"},
      {"not an address", [](LinkSettings& s) { s.server = "nats://127.0.0.256:4222"; }, "plain text"},
      {"127 as a name's first label", [](LinkSettings& s) { s.server = "nats://127.0.0.1.example.org:4222"; },
       "plain text"},
      {"one server of a cluster off this machine",
       [](LinkSettings& s) { s.server = "nats://127.0.0.1:4222,nats://10.0.0.2:4222"; }, "plain text"},
      {"a cluster of nats:// and tls://", [](LinkSettings& s) { s.server = "tls://a.example.org:1,nats://127.0.0.1:2"; },
       "all use"},
      {"an empty server in the list", [](LinkSettings& s) { s.server = "nats://127.0.0.1:4222,"; }, "nats://"},
      {"a name that is no home name", [](LinkSettings& s) { s.name = "Lap.Top"; }, "home name"},
      {"no scheme", [](LinkSettings& s) { s.server = "127.0.0.1:4222"; }, "nats://"},
      {"a password in the address", [](LinkSettings& s) { s.server = "nats://u:secret@127.0.0.1:4222"; },
       "cannot hold a user or password"},
      {"two ways to sign in",
       [](LinkSettings& s) {
         s.user = "u";
         s.password_file = "/p";
         s.token_file = "/t";
       },
       "one way"},
      {"more copies than a server keeps", [](LinkSettings& s) { s.replicas = 6; }, "--replicas takes 1 to 5"},
      {"fewer than none", [](LinkSettings& s) { s.replicas = -1; }, "--replicas takes 1 to 5"},
      {"a user without a password file", [](LinkSettings& s) { s.user = "u"; }, "--password-file"},
      {"a relative secret file",
       [](LinkSettings& s) {
         s.user = "u";
         s.password_file = "password";
       },
       "absolute"},
  };
  for (const Refused& r : refused) {
    const auto checked = with(r.change);
    ASSERT_FALSE(checked) << r.why;
    EXPECT_NE(checked.error().message.find(r.says), std::string::npos) << r.why << ": " << checked.error().message;
  }
}

// The copies of each stream: as given, else 3 where the link knows of
// three servers or more, else 1.
TEST(LinkSettingsRule, StreamCopiesAreAsGivenOrByTheServersKnown) {
  struct Case {
    int given;
    int servers;
    int copies;
  };
  const Case cases[] = {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 3}, {0, 7, 3}, {1, 3, 1}, {2, 1, 2}, {5, 5, 5}};
  for (const Case& c : cases) {
    LinkSettings settings;
    settings.replicas = c.given;
    EXPECT_EQ(stream_replicas(settings, c.servers), c.copies) << c.given << " given, " << c.servers << " servers";
  }
}

TEST(PerchToken, EveryPerchIdHasOneTokenAndBack) {
  for (const std::string perch :
       {"bob", "a.b", "two words", "star*", "gt>", "tilde~", "caf\u00e9", "UPPER-lower_9", "x@y"}) {
    const std::string token = perch_token(perch);
    EXPECT_EQ(token.find_first_of(". *>"), std::string::npos) << perch << " -> " << token;
    const auto back = perch_from_token(token);
    ASSERT_TRUE(back) << token;
    EXPECT_EQ(*back, perch);
  }
  // Tokens no perch encodes to: the link's own, and encodings of what is written plainly.
  for (const std::string token : {"~receipt", "~undeliverable", "~61", "~7", "~zz", "", "~2e~"}) {
    EXPECT_FALSE(perch_from_token(token)) << token;
  }
  EXPECT_EQ(mail_subject("laptop", "a.b", "desk"), "lumo.laptop.a~2eb.desk");
}

class LinkHome : public ScratchHome {};

TEST_F(LinkHome, SettingsKeepFileReferencesOnlyAndRefuseALink) {
  const Home home = zet();
  LinkSettings settings{.name = "laptop",
                        .server = "nats://127.0.0.1:4222",
                        .user = "laptop",
                        .password_file = fs::path_text(root() / "password")};
  ASSERT_TRUE(save_link_settings(home, settings));
  const auto loaded = load_link_settings(home);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->password_file, settings.password_file);
  EXPECT_EQ((*loaded)->user, "laptop");
  // That the file is private comes from the program's creation mask, checked
  // through the built program with the rest of the home (other_users_test).
  EXPECT_EQ((*loaded)->replicas, 0) << "no copies given: the cluster's default";
  // The copies given are kept; a file naming copies no server keeps is refused.
  settings.replicas = 2;
  ASSERT_TRUE(save_link_settings(home, settings));
  const auto with_copies = load_link_settings(home);
  ASSERT_TRUE(with_copies && *with_copies);
  EXPECT_EQ((*with_copies)->replicas, 2);
  for (const char* copies : {"0", "9", "2.5", "\"3\""}) {
    write_file(link_settings_path(home),
               std::string(R"({"name":"x","server":"nats://127.0.0.1:1","replicas":)") + copies + "}");
    const auto unusable = load_link_settings(home);
    ASSERT_FALSE(unusable) << copies;
    EXPECT_NE(unusable.error().message.find("replicas"), std::string::npos) << unusable.error().message;
  }
  ASSERT_TRUE(remove_link_settings(home).value_or(false));
  EXPECT_FALSE(load_link_settings(home).value_or(std::nullopt));

  if (!testing_support::can_create_symlinks(root())) GTEST_SKIP() << "this system cannot make symbolic links here";
  write_file(root() / "elsewhere.json", R"({"name":"x","server":"nats://127.0.0.1:1"})");
  stdfs::create_symlink(root() / "elsewhere.json", link_settings_path(home));
  const auto refused = load_link_settings(home);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("link"), std::string::npos) << refused.error().message;
}

TEST_F(LinkHome, OutboxReceiptsOnlyMoveForwardAndUndeliverableIsFinal) {
  auto outbox = Outbox::open(link_outbox_path(zet()));
  ASSERT_TRUE(outbox) << outbox.error().message;
  const std::string id = new_message_id();
  Envelope envelope;
  envelope.id = id;
  envelope.sent_ms = 1;
  OutgoingMail mail{0, id, RemotePerch{"bob", "desk"}, "alice", "hello", envelope};
  ASSERT_TRUE(outbox->queue(mail));
  OutgoingMail other = mail;
  other.to = RemotePerch{"carol", "desk"};
  ASSERT_TRUE(outbox->queue(other));

  const auto state = [&](const std::string& recipient) {
    auto receipt = outbox->receipt(id, recipient);
    EXPECT_TRUE(receipt && *receipt) << recipient;
    return receipt && *receipt ? (*receipt)->state : RemoteState::Queued;
  };
  EXPECT_EQ(state("bob@desk"), RemoteState::Queued);
  auto waiting = outbox->waiting(10);
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->size(), 2u);
  EXPECT_EQ(waiting->front().to.perch, "bob");
  EXPECT_EQ(waiting->front().envelope.id, id);  // the envelope survives the outbox

  ASSERT_TRUE(outbox->published(std::span(waiting->data(), 1)));
  EXPECT_EQ(outbox->waiting_count().value_or(-1), 1);
  EXPECT_EQ(state("bob@desk"), RemoteState::Published);
  const std::vector<ArrivedReceipt> stored = {{id, "bob@desk", {RemoteState::Stored, {}}}};
  ASSERT_TRUE(outbox->record(stored));
  // A late acknowledgement of the publish (the link restarted) does not take the receipt back.
  ASSERT_TRUE(outbox->published(std::span(waiting->data(), 1)));
  EXPECT_EQ(state("bob@desk"), RemoteState::Stored);

  // Receipts of one batch apply in their order: undeliverable stays final.
  const std::vector<ArrivedReceipt> batch = {
      {id, "carol@desk", {RemoteState::Undeliverable, "no perch named \"carol\""}},
      {id, "carol@desk", {RemoteState::Stored, {}}}};
  ASSERT_TRUE(outbox->record(batch));
  EXPECT_EQ(state("carol@desk"), RemoteState::Undeliverable);
  EXPECT_EQ(remote_receipt(link_outbox_path(zet()), id, "carol@desk"), Receipt::Undeliverable);
  EXPECT_EQ(remote_receipt(link_outbox_path(zet()), id, "dave@desk"), std::nullopt);
}

// Only what the server acknowledged leaves the outbox: the rows between two
// acknowledged ones stay, and so do their receipts.
TEST_F(LinkHome, OutboxDropsExactlyThePublishedRows) {
  auto outbox = Outbox::open(link_outbox_path(zet()));
  ASSERT_TRUE(outbox) << outbox.error().message;
  std::vector<std::string> ids;
  for (const char* perch : {"bob", "carol", "dave", "erin", "frank", "grace"}) {
    ids.push_back(new_message_id());
    Envelope envelope;
    envelope.id = ids.back();
    ASSERT_TRUE(outbox->queue({0, ids.back(), RemotePerch{perch, "desk"}, "alice", "hi", envelope}));
  }
  auto waiting = outbox->waiting(10);
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->size(), 6u);
  // Acknowledged: 0, 1, 3 and 5 (2 and 4 were not).
  const std::vector<OutgoingMail> acknowledged = {(*waiting)[0], (*waiting)[1], (*waiting)[3], (*waiting)[5]};
  ASSERT_TRUE(outbox->published(acknowledged));

  auto left = outbox->waiting(10);
  ASSERT_TRUE(left);
  std::vector<std::string> left_ids;
  for (const OutgoingMail& mail : *left) left_ids.push_back(mail.message_id);
  EXPECT_EQ(left_ids, (std::vector<std::string>{ids[2], ids[4]}));
  const std::vector<std::pair<std::string, RemoteState>> expected = {
      {"bob", RemoteState::Published},  {"carol", RemoteState::Published}, {"dave", RemoteState::Queued},
      {"erin", RemoteState::Published}, {"frank", RemoteState::Queued},    {"grace", RemoteState::Published}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto receipt = outbox->receipt(ids[i], expected[i].first + "@desk");
    ASSERT_TRUE(receipt && *receipt) << expected[i].first;
    EXPECT_EQ((*receipt)->state, expected[i].second) << expected[i].first;
  }
  // Published again later (a late answer): nothing else goes.
  ASSERT_TRUE(outbox->published(acknowledged));
  EXPECT_EQ(outbox->waiting_count().value_or(-1), 2);
  // What is still waiting after a row that went out: only the later rows.
  const std::vector<std::pair<std::int64_t, std::vector<std::string>>> after = {
      {0, {ids[2], ids[4]}}, {(*waiting)[2].row, {ids[4]}}, {(*waiting)[4].row, {}}};
  for (const auto& [row, expected_ids] : after) {
    auto later = outbox->waiting(10, row);
    ASSERT_TRUE(later);
    std::vector<std::string> later_ids;
    for (const OutgoingMail& mail : *later) later_ids.push_back(mail.message_id);
    EXPECT_EQ(later_ids, expected_ids) << "after row " << row;
  }
}

// Receipts arrive in any order (a link restarted, a receipt repeated); the
// state kept is the furthest one, and undeliverable stays final.
TEST_F(LinkHome, OutboxReceiptsKeepTheFurthestStateWhateverOrderTheyCameIn) {
  auto outbox = Outbox::open(link_outbox_path(zet()));
  ASSERT_TRUE(outbox) << outbox.error().message;
  using S = RemoteState;
  struct Case {
    std::vector<S> arriving;
    S kept;
    Receipt shown;
  };
  const std::vector<Case> cases = {
      {{S::Stored, S::Delivered}, S::Delivered, Receipt::Delivered},
      {{S::Delivered, S::Stored}, S::Delivered, Receipt::Delivered},
      {{S::Stored, S::Acknowledged, S::Delivered}, S::Acknowledged, Receipt::Acknowledged},
      {{S::Acknowledged, S::Published}, S::Acknowledged, Receipt::Acknowledged},
      {{S::Delivered, S::Undeliverable}, S::Delivered, Receipt::Delivered},
      {{S::Undeliverable, S::Delivered, S::Acknowledged}, S::Undeliverable, Receipt::Undeliverable},
      {{S::Published, S::Acknowledged}, S::Acknowledged, Receipt::Acknowledged},
      {{S::Stored, S::Expired}, S::Expired, Receipt::Expired},
      {{S::Expired, S::Stored}, S::Expired, Receipt::Expired},
      {{S::Published, S::Expired, S::Delivered}, S::Expired, Receipt::Expired},
      {{S::Undeliverable, S::Expired}, S::Undeliverable, Receipt::Undeliverable},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = new_message_id();
    const std::string recipient = "bob" + std::to_string(i) + "@desk";
    for (const S state : cases[i].arriving) {
      const std::vector<ArrivedReceipt> one = {{id, recipient, {state, state == S::Undeliverable ? "gone" : ""}}};
      ASSERT_TRUE(outbox->record(one));
    }
    auto receipt = outbox->receipt(id, recipient);
    ASSERT_TRUE(receipt && *receipt) << i;
    EXPECT_EQ((*receipt)->state, cases[i].kept) << "case " << i;
    EXPECT_EQ(remote_receipt(link_outbox_path(zet()), id, recipient), cases[i].shown) << "case " << i;
  }
  for (const S state : {S::Stored, S::Delivered, S::Acknowledged, S::Expired}) {
    EXPECT_EQ(remote_state_of_word(remote_state_word(state)), state);
  }
  EXPECT_EQ(remote_state_of_word("queued"), std::nullopt);  // never said by a receiving home
  EXPECT_EQ(remote_state_of_word("undeliverable"), std::nullopt);  // comes as a dead letter
}

// Mail from other homes stored here is watched until its sender was told it
// was acknowledged, or it is forgotten; the list survives the link.
TEST_F(LinkHome, WatchedMailIsKeptUntilAcknowledgedOrForgotten) {
  const stdfs::path path = link_outbox_path(zet());
  auto outbox = Outbox::open(path);
  ASSERT_TRUE(outbox) << outbox.error().message;
  const std::string a = new_message_id(), b = new_message_id(), c = new_message_id();
  const std::vector<WatchedMail> stored = {{a, "bob", "laptop"}, {b, "bob", "laptop"}, {c, "carol", "desk"}};
  ASSERT_TRUE(outbox->watch(stored));
  const auto ids = [&](std::string_view perch) {
    std::vector<std::string> found;
    auto mails = outbox->watched(perch);
    EXPECT_TRUE(mails) << (mails ? "" : mails.error().message);
    for (const WatchedMail& mail : mails.value_or(std::vector<WatchedMail>{})) {
      found.push_back(mail.message_id + ":" + std::string(remote_state_word(mail.told)));
    }
    std::ranges::sort(found);
    return found;
  };
  std::vector<std::string> bobs = {a + ":stored", b + ":stored"};
  std::ranges::sort(bobs);
  EXPECT_EQ(ids("bob"), bobs);
  EXPECT_EQ(outbox->watched_perches().value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"bob", "carol"}));

  WatchedMail shown = stored[0];
  shown.told = RemoteState::Delivered;
  WatchedMail acknowledged = stored[1];
  acknowledged.told = RemoteState::Acknowledged;
  ASSERT_TRUE(outbox->told(std::vector<WatchedMail>{shown, acknowledged}, std::vector<WatchedMail>{stored[2]}));
  // Told expired: nothing can follow, so it is watched no longer either.
  const std::string d = new_message_id();
  WatchedMail expired{d, "dave", "laptop"};
  ASSERT_TRUE(outbox->watch(std::span(&expired, 1)));
  expired.told = RemoteState::Expired;
  ASSERT_TRUE(outbox->told(std::span(&expired, 1), {}));
  // Stored again (the server brought the message once more): it stays as it was told.
  ASSERT_TRUE(outbox->watch(std::span(stored.data(), 1)));

  auto reopened = Outbox::open(path);
  ASSERT_TRUE(reopened);
  outbox = std::move(reopened);
  EXPECT_EQ(ids("bob"), std::vector<std::string>{a + ":delivered"});
  EXPECT_TRUE(ids("carol").empty());
  EXPECT_EQ(outbox->watched_perches().value_or(std::vector<std::string>{}), std::vector<std::string>{"bob"});
}

}  // namespace
}  // namespace lumo
