// End-to-end tests of conversations through the built `lumo`: message ids
// that survive delivery and queueing, replies and threads, receipts, expiry,
// urgency, several recipients, and spools and agents that know nothing of ids.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/core/conversation.hpp"
#include "common/envelope.hpp"
#include "common/platform/net.hpp"
#include "common/platform/spawn.hpp"
#include "common/protocol.hpp"
#include "common/recorded_process.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/util/sqlite.hpp"
#include "common/util/utc_time.hpp"
#include "support/listener.hpp"
#include "support/lumo_cli.hpp"
#include "support/one_call.hpp"
#include "support/platform_facts.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_home.hpp"
#include "support/started_program.hpp"

namespace lumo {
namespace {

using testing_support::once;

using testing_support::LiveChild;
using testing_support::LoopbackListener;
using testing_support::Ran;
using testing_support::ScopedEnv;
using testing_support::Started;
using namespace std::chrono_literals;

Ran lumo_run(std::vector<std::string> args, std::chrono::milliseconds limit = 60s) {
  return testing_support::run_lumo(std::move(args), std::nullopt, limit);
}

// Runs SQL against a spool as another agent would, without lumo's code.
void run_sql(const std::filesystem::path& db_path, const std::string& sql) {
  auto db = sqlite::Database::open(db_path);
  // An ASSERT in a helper ends that helper alone. The failure is recorded, but the calling test
  // runs on.
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->exec(sql)) << sql;
}

std::int64_t now_seconds() { return *now_unix_seconds(); }

// The fixture gives each test a scratch home set up by `lumo init`. The commands run as separate
// processes that soon end, so the perches are joined with the pid of agent_, a child process that
// lives as long as the fixture.
class Conversations : public testing_support::ScratchHome {
 protected:
  void SetUp() override {
    ScratchHome::SetUp();
    // This has to come before the first command, because child processes inherit the environment
    // and a LUMO set in the shell that runs the tests would reach them.
    lumo_env_ = std::make_unique<ScopedEnv>("LUMO", std::nullopt);
    ASSERT_EQ(lumo_run({"init"}).status, 0);
  }

  void join(const std::string& id) {
    const Ran ran = lumo_run({"join", id, "--pid", std::to_string(agent_.pid())});
    ASSERT_EQ(ran.status, 0) << ran.err;
  }

  std::string path(const std::string& name) const { return (root() / name).string(); }

  // Output goes to files in the scratch home, so a test can read what a follower showed after it
  // has ended. Two programs in one test need different names, or they would share their files. The
  // result is empty when the program could not be started.
  std::optional<Started> start(const std::string& name, const std::vector<std::string>& args) {
    return Started::start(LUMO_BINARY, args, path(name + ".out"), path(name + ".err"));
  }

  // A follower starts in its own time, and a send that comes before it has registered lands in the
  // spool instead of going to it directly. Tests that need direct delivery therefore wait here
  // first. The registry is polled each 20 ms, and false means that the limit passed without an
  // entry.
  bool registered(const std::string& id, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (registered_address(id, lumery())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The messages `inbox ID --json` (with `extra` options) shows.
  nlohmann::json inbox(const std::string& id, std::vector<std::string> extra = {}) {
    // Without --peek this read has an effect: the messages it returns count as delivered, and a
    // later call does not return them again.
    std::vector<std::string> args{"inbox", id, "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    const Ran ran = lumo_run(args);
    EXPECT_EQ(ran.status, 0) << ran.err;
    return testing_support::output_json(ran);
  }

  // The state `status --from FROM ID --json` reports for each recipient.
  std::vector<std::string> states(const std::string& from, const std::string& message_id) {
    const Ran ran = lumo_run({"status", "--from", from, message_id, "--json"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    std::vector<std::string> found;
    // A row without a state becomes "?", so it shows up as a failed comparison in the test instead
    // of being dropped from the list.
    for (const auto& row : testing_support::output_json(ran)) found.push_back(row.value("state", "?"));
    return found;
  }

  // The id of the newest message `from` sent, by its own record.
  std::string last_sent(const std::string& from) {
    // The status listing has the newest message first, so row 0 is the last one sent. A sender
    // with no messages gives an empty string, which is_message_id is there to catch in the tests
    // that check it.
    const auto rows = testing_support::output_json(lumo_run({"status", "--from", from, "--json"}));
    return rows.empty() ? "" : rows[0].value("message_id", "");
  }

  LiveChild agent_;

 private:
  std::unique_ptr<ScopedEnv> lumo_env_;
};

TEST_F(Conversations, AReplysThreadShowsBothSidesInOrderAndAcknowledgesTheQuestion) {
  join("alice");
  join("bob");
  join("carol");
  ASSERT_EQ(lumo_run({"send", "--from", "alice", "bob", "shall I merge #12?"}).status, 0);
  // This note shares bob's inbox with the question but belongs to no thread of alice's, so a
  // thread that merely listed his inbox would have the wrong messages.
  ASSERT_EQ(lumo_run({"send", "--from", "carol", "bob", "unrelated note"}).status, 0);
  const std::string question = last_sent("alice");
  ASSERT_TRUE(is_message_id(question)) << question;

  // Reading bob's inbox is what turns the question's receipt into "delivered", so it has to come
  // before the check of states below.
  const auto at_bob = inbox("bob");
  ASSERT_EQ(at_bob.size(), 2u);
  EXPECT_EQ(at_bob[0]["message_id"], question);  // the id the sender gave, stored with the message
  EXPECT_TRUE(at_bob[0]["reply_to"].is_null());
  EXPECT_EQ(states("alice", question), std::vector<std::string>{"delivered"});

  std::this_thread::sleep_for(5ms);  // the reply is later by the clock, too
  ASSERT_EQ(lumo_run({"send", "--from", "bob", "--reply-to", question, "alice", "yes, after CI"}).status, 0);
  const std::string answer = last_sent("bob");
  // A reply acknowledges what it answers.
  EXPECT_EQ(states("alice", question), std::vector<std::string>{"acknowledged"});

  // The answer's text is preceded by a "re:" line with the body of the question. Reading alice's
  // inbox also marks the answer as delivered, which the thread checks below rely on.
  const Ran shown = lumo_run({"inbox", "alice"});
  EXPECT_NE(shown.out.find("(message " + answer + "):\n  re: shall I merge #12?\n  yes, after CI\n"),
            std::string::npos)
      << shown.out;

  // Alice's inbox received the answer and bob's the question, yet both readers get the full
  // thread, question first. It is asked for by the id of the answer, so the lookup has to climb
  // from a reply to what it answers.
  for (const std::string reader : {"alice", "bob"}) {
    const auto thread = testing_support::output_json(lumo_run({"inbox", reader, "--thread", answer, "--json"}));
    ASSERT_EQ(thread.size(), 2u) << reader << ": " << thread.dump();
    EXPECT_EQ(thread[0]["message_id"], question);
    EXPECT_EQ(thread[0]["from"], "alice");
    EXPECT_EQ(thread[0]["to"], "bob");
    EXPECT_EQ(thread[1]["message_id"], answer);
    EXPECT_EQ(thread[1]["reply_to"], question);
    EXPECT_EQ(thread[1]["state"], "delivered");
  }
  const Ran unknown = lumo_run({"inbox", "carol", "--thread", question});
  EXPECT_EQ(unknown.status, 1);  // carol neither holds nor sent it
}

// Bob and carol both write to alice, and alice writes to bob, so the expected list mixes received
// and sent messages. Carol's message to bob is the one that must stay out.
TEST_F(Conversations, APerchsConversationHoldsBothSidesWithReceiptsNewestLast) {
  join("alice");
  join("bob");
  join("carol");
  ASSERT_EQ(lumo_run({"send", "--from", "bob", "alice", "one"}).status, 0);
  // The pauses keep the send times apart in milliseconds, so that sorting by time has one possible
  // result.
  std::this_thread::sleep_for(5ms);
  ASSERT_EQ(lumo_run({"send", "--from", "alice", "bob", "two"}).status, 0);
  std::this_thread::sleep_for(5ms);
  ASSERT_EQ(lumo_run({"send", "--from", "carol", "alice", "three"}).status, 0);
  std::this_thread::sleep_for(5ms);
  ASSERT_EQ(lumo_run({"send", "--from", "carol", "bob", "not alice's"}).status, 0);
  (void)inbox("bob");  // bob reads "two"
  const Perch alice = locate_perch(zet(), "alice").perch;
  const auto all = conversation_of(zet(), alice, 10);
  ASSERT_TRUE(all) << all.error().message;
  // The defaulted comparison lets the whole list be checked at once: order, people, text and
  // receipt.
  struct Seen {
    std::string from, to, body, state;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  for (const ThreadMessage& m : *all) {
    EXPECT_TRUE(is_message_id(m.message_id));
    seen.push_back({m.from_id, m.to_id, m.body, std::string(receipt_word(m.receipt))});
  }
  // Nobody has read alice's inbox, so "one" and "three" are still stored. Bob's read above made
  // "two" delivered.
  const std::vector<Seen> expected{{"bob", "alice", "one", "stored"},
                                   {"alice", "bob", "two", "delivered"},
                                   {"carol", "alice", "three", "stored"}};
  EXPECT_EQ(seen, expected);
  // A limit below the number of messages cuts off the oldest, not the newest. Of one, two and
  // three, a limit of 2 leaves two and three, still with the newest last.
  const auto newest = conversation_of(zet(), alice, 2);
  ASSERT_TRUE(newest && newest->size() == 2u);
  EXPECT_EQ(newest->front().body, "two");
  EXPECT_EQ(newest->back().body, "three");
}

TEST_F(Conversations, ReceiptsAreReadFromTheSpoolAndNeverGuessed) {
  join("alice");
  join("bob");
  join("carol");
  // One send to two perches makes one message id with a receipt for each recipient, which is why
  // states() returns two entries.
  ASSERT_EQ(lumo_run({"send", "--from", "alice", "-m", "review please", "bob", "carol"}).status, 0);
  const std::string id = last_sent("alice");
  EXPECT_EQ(states("alice", id), (std::vector<std::string>{"stored", "stored"}));

  // Peeking shows nothing to the agent in the receipt's sense.
  ASSERT_EQ(inbox("bob", {"--peek"}).size(), 1u);
  EXPECT_EQ(states("alice", id), (std::vector<std::string>{"stored", "stored"}));

  // The two recipients now part ways: bob is shown the message, while carol acknowledges it by id
  // without having opened her inbox. Acknowledged therefore does not depend on delivered having
  // come first.
  ASSERT_EQ(inbox("bob").size(), 1u);
  const Ran acked = lumo_run({"ack", "--perch", "carol", id});
  EXPECT_EQ(acked.status, 0) << acked.err;
  const auto both = testing_support::output_json(lumo_run({"status", "--from", "alice", id, "--json"}));
  // A set of pairs makes the check independent of the order in which the recipients are reported.
  std::set<std::pair<std::string, std::string>> by_recipient;
  for (const auto& row : both) by_recipient.emplace(row.value("to", "?"), row.value("state", "?"));
  EXPECT_EQ(by_recipient, (std::set<std::pair<std::string, std::string>>{{"bob", "delivered"},
                                                                           {"carol", "acknowledged"}}));
  EXPECT_EQ(lumo_run({"ack", "--perch", "bob", std::string(32, 'a')}).status, 1);  // no such message there

  // A spool that cannot be read as one tells nothing: unknown, not stored.
  ASSERT_EQ(lumo_run({"send", "--from", "alice", "carol", "second"}).status, 0);
  const std::string second = last_sent("alice");
  // SQLite can take valid pages from a write-ahead log left beside the database, so the log and
  // its index go before the main file is overwritten. What remains is 4096 bytes without a SQLite
  // header.
  std::filesystem::remove_all(lumery() / "carol" / "spool.db-wal");
  std::filesystem::remove_all(lumery() / "carol" / "spool.db-shm");
  testing_support::write_file(lumery() / "carol" / "spool.db", std::string(4096, 'x'));
  EXPECT_EQ(states("alice", second), std::vector<std::string>{"unknown"});

  // --wait-read: not shown in time is exit 1 with the state reached.
  const Ran waited = lumo_run({"send", "--from", "alice", "--wait-read", "0.3", "bob", "anyone?"});
  EXPECT_EQ(waited.status, 1);
  EXPECT_NE(waited.out.find("bob: stored (message "), std::string::npos) << waited.out;
  // One whose time runs out unshown will never be shown: the wait ends then.
  const auto begun = std::chrono::steady_clock::now();
  // The message lives for 1 second and the wait may last 30, so coming back within the 15 second
  // bound shows that the expiry ended the wait and not its own limit.
  const Ran expired = lumo_run({"send", "--from", "alice", "--ttl", "1", "--wait-read", "30", "bob", "soon gone"});
  EXPECT_EQ(expired.status, 1);
  EXPECT_NE(expired.out.find("bob: expired (message "), std::string::npos) << expired.out;
  EXPECT_LT(std::chrono::steady_clock::now() - begun, testing_support::time_bound(15s));

  auto follower = start("follow", {"inbox", "bob", "--follow", "--json"});
  ASSERT_TRUE(follower);
  // With the follower registered, the next send reaches a running reader that shows it at once, so
  // the same option that gave exit 1 above gives exit 0 here.
  ASSERT_TRUE(registered("bob"));
  const Ran read = lumo_run({"send", "--from", "alice", "--wait-read", "10", "bob", "now?"});
  EXPECT_EQ(read.status, 0) << read.out << read.err;
  EXPECT_NE(read.out.find("bob: delivered (message "), std::string::npos) << read.out;
}

TEST_F(Conversations, ADuplicateFrameAcrossAKilledReceiverIsStoredAndShownOnce) {
  join("alice");
  // The same envelope goes into both frames and into the queued copy. Its id is what marks the
  // three as one message, so it must be made once, outside the lambda.
  const Envelope envelope{.id = new_message_id(), .sent_ms = 1};
  // The registry is read anew on each call, since the second receiver listens at an address of its
  // own. Failures are added by hand because gtest's ASSERT macros return nothing and cannot be
  // used in a lambda that returns bool.
  const auto send_frame = [&] {
    const auto entry = registered_entry("alice", lumery());
    if (!entry) {
      ADD_FAILURE() << "no registry entry";
      return false;
    }
    auto connection = platform::connect(*dialable_address(entry->address), 2000ms);
    if (!connection) {
      ADD_FAILURE() << "cannot connect to " << entry->address;
      return false;
    }
    const auto delivered = deliver_message(*connection, "bob", "exactly once", &envelope);
    if (!delivered) ADD_FAILURE() << delivered.error().message;
    return delivered.has_value();
  };

  auto first = start("first", {"inbox", "alice", "--follow", "--json"});
  ASSERT_TRUE(first);
  ASSERT_TRUE(registered("alice"));
  ASSERT_TRUE(send_frame());
  // The receiver is killed before its sender heard back (as far as that
  // sender knows): it queues the same message itself...
  first->kill_now();
  first->wait();
  // Queueing has to report success even if the spool already holds this id, because to this sender
  // the message is safely stored either way.
  ASSERT_TRUE(enqueue_message(once(lumery() / "alice"), "bob", "exactly once", envelope));
  // ...and a retry reaches the next receiver with the same frame.
  auto second = start("second", {"inbox", "alice", "--follow", "--json"});
  ASSERT_TRUE(second);
  // Waiting with registered() would not be enough here: the killed receiver had no chance to take
  // back its entry, so an address may still be there. Comparing pids makes sure that the entry
  // belongs to the second receiver before the frame is sent.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (registered_pid("alice", lumery()) != static_cast<std::uint32_t>(second->pid()) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(send_frame());
  // That something is not shown cannot be polled for, so the receiver gets a fixed time in which a
  // second showing would appear. It is ended before its output is read.
  std::this_thread::sleep_for(300ms);
  second->terminate();
  second->wait();

  std::size_t stored = 0;
  {
    // The inner block closes the statement and the database before `lumo inbox` opens the same
    // spool below.
    auto db = sqlite::Database::open(lumery() / "alice" / "spool.db");
    ASSERT_TRUE(db);
    auto stmt = db->prepare("SELECT COUNT(*) FROM messages WHERE message_id = ?1");
    ASSERT_TRUE(stmt && stmt->bind_text(1, envelope.id));
    ASSERT_TRUE(stmt->step().value_or(false));
    // A count that cannot be read becomes -1, which turns into a huge unsigned number and fails
    // the check for 1.
    stored = static_cast<std::size_t>(stmt->column_int64(0).value_or(-1));
  }
  EXPECT_EQ(stored, 1u);
  // The text could have been shown by either receiver or still be waiting in the inbox. Joining
  // the three outputs and counting over all of them catches a message shown twice as well as one
  // that was lost.
  const std::string shown = testing_support::read_file(path("first.out")) + testing_support::read_file(path("second.out")) +
                            lumo_run({"inbox", "alice", "--json"}).out;
  std::size_t times = 0;
  for (auto at = shown.find("exactly once"); at != std::string::npos; at = shown.find("exactly once", at + 1)) ++times;
  EXPECT_EQ(times, 1u) << shown;
}

TEST_F(Conversations, AnExpiredMessageIsNeverShownAndUrgentOnesComeFirst) {
  join("alice");
  join("bob");
  const auto spool = lumery() / "alice" / "spool.db";
  // The four rows are one that expires while the test waits, one plain, one urgent with plenty of
  // time left, and one written by SQL that is already 90 seconds past its time.
  ASSERT_EQ(lumo_run({"send", "--from", "bob", "--ttl", "1s", "alice", "stale soon"}).status, 0);
  ASSERT_EQ(lumo_run({"send", "--from", "bob", "alice", "plain"}).status, 0);
  ASSERT_EQ(lumo_run({"send", "--from", "bob", "--urgent", "--ttl", "2h", "alice", "fire!"}).status, 0);
  // Another agent's row, written without lumo's columns, expired long ago.
  run_sql(spool, "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES ('old', "
                 "'expired row', " + std::to_string(now_seconds() - 100) + ", 10, 0)");
  // Rows are timed in whole seconds, so a wait just over 1 second could still look like a
  // difference of 1. After 2.1 seconds the difference is at least 2, wherever in a second the
  // message was sent, and that is past a lifetime of 1.
  std::this_thread::sleep_for(2100ms);

  // The pending count leaves out expired rows even though they are still in the spool: four rows,
  // two pending.
  const Ran listed = lumo_run({"list", "--json"});
  EXPECT_NE(listed.out.find("\"pending\":2"), std::string::npos) << listed.out;
  // The peek has to come first, since the plain read uses the messages up. Both must give the same
  // list, with the urgent message ahead of the plain one that was sent before it.
  const auto peeked = inbox("alice", {"--peek"});
  const auto shown = inbox("alice");
  for (const auto& messages : {peeked, shown}) {
    std::vector<std::string> bodies;
    for (const auto& m : messages) bodies.push_back(m.value("body", "?"));
    EXPECT_EQ(bodies, (std::vector<std::string>{"fire!", "plain"}));
  }
  EXPECT_EQ(shown[0]["urgent"], true);
  EXPECT_EQ(shown[1]["urgent"], false);
  EXPECT_TRUE(inbox("alice").empty());
  // The sender sees the expiry; drain removes the expired rows with the delivered ones.
  const std::string stale = testing_support::output_json(lumo_run({"status", "--from", "bob", "--json"}))[2].value(
      "message_id", "");
  EXPECT_EQ(states("bob", stale), std::vector<std::string>{"expired"});
  // The four are the two messages shown and the two that expired, the other agent's row included.
  EXPECT_EQ(lumo_run({"drain", "alice"}).out, "drained 4 messages from alice\n");

  // Each of these has to be refused as a usage error, exit 2: zero, a negative time, an unknown
  // unit, a space before the unit, a number of days that is too large, a fraction and an empty
  // text.
  for (const char* bad : {"0", "-5m", "1y", "5 m", "99999999999d", "1.5h", ""}) {
    EXPECT_EQ(lumo_run({"send", "--ttl", bad, "alice", "x"}).status, 2) << bad;
  }
}

TEST_F(Conversations, SendToAllReachesFiftyPerchesAndSaysHowForEach) {
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    ids.push_back("p" + std::to_string(i));
    join(ids.back());
  }
  join("boss");
  std::vector<Started> followers;
  for (int i = 0; i < 10; ++i) {
    // Followers run for each fifth perch: i from 0 to 9 gives p0, p5 and so on up to p45. The
    // other 40 have no running reader.
    auto follower = start("follow" + std::to_string(i), {"inbox", ids[i * 5], "--follow", "--json"});
    ASSERT_TRUE(follower);
    followers.push_back(std::move(*follower));
  }
  // All ten must be registered before the first send, or a late one would be counted among the
  // spooled.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(registered(ids[i * 5]));

  // The two words at the end are joined with a space into one body, which the followers' output is
  // checked for further down.
  const Ran sent = lumo_run({"send", "--from", "boss", "--all", "--json", "all", "hands"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  const auto outcomes = testing_support::output_json(sent);
  ASSERT_EQ(outcomes.size(), 50u);  // the sender's own perch is left out
  std::set<std::string> targets;
  for (const auto& outcome : outcomes) {
    targets.insert(outcome.value("target", "?"));
    EXPECT_EQ(outcome["status"], "sent");
    // "queued" is false for the 40 perches without a reader as well, although their messages wait
    // in their spools. The plain output of the second send is what tells the two ways apart.
    EXPECT_EQ(outcome["queued"], false);
  }
  EXPECT_EQ(targets, std::set<std::string>(ids.begin(), ids.end()));

  const Ran human = lumo_run({"send", "--from", "boss", "--all", "again"});
  std::size_t direct = 0;
  std::size_t spooled = 0;
  std::istringstream lines(human.out);
  for (std::string line; std::getline(lines, line);) {
    // Each comparison adds 1 when it holds and 0 when it does not. With ten followers among fifty
    // perches, the lines must come to 10 direct and 40 spooled.
    direct += line.starts_with("delivered to ");
    spooled += line.ends_with("queued in its spool");
  }
  EXPECT_EQ(direct, 10u) << human.out;
  EXPECT_EQ(spooled, 40u) << human.out;
  const std::string id = last_sent("boss");
  const auto receipts = states("boss", id);
  EXPECT_EQ(receipts.size(), 50u);

  for (int i = 0; i < 10; ++i) {
    // A follower is ended and waited for before its file is read, so that its output is complete.
    followers[i].terminate();
    followers[i].wait();
    const std::string out = testing_support::read_file(path("follow" + std::to_string(i) + ".out"));
    EXPECT_NE(out.find("\"body\":\"all hands\""), std::string::npos) << ids[i * 5];
    EXPECT_NE(out.find("\"body\":\"again\""), std::string::npos) << ids[i * 5];
  }
  for (int i = 0; i < 50; ++i) {
    // Perches with a follower have had both messages shown already. The others must still hold
    // two, one from each send.
    if (i % 5 == 0) continue;
    EXPECT_EQ(inbox(ids[i]).size(), 2u) << ids[i];
  }
  EXPECT_EQ(lumo_run({"send", "--from", "boss", "-m", "x", "p1", "nobody"}).status, 1);  // one missing
}

TEST_F(Conversations, OldSpoolsAndAgentsThatKeepNoIdsStillWork) {
  join("alice");
  join("bob");
  // A spool laid out before lumo kept ids, with a row in it.
  const auto spool = lumery() / "alice" / "spool.db";
  // The table has no message_id column, so the send below has to cope with a layout that lacks it.
  // CREATE TABLE fails if the table exists, so this must run before anything else lays out alice's
  // spool.
  run_sql(spool,
          "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
          "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0, "
          "deferred INTEGER NOT NULL DEFAULT 0); INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
          "deferred) VALUES ('old', 'from before', " + std::to_string(now_seconds()) + ", 0, 0)");
  ASSERT_EQ(lumo_run({"send", "--from", "bob", "alice", "with an id"}).status, 0);
  // The other agent keeps writing rows its own way.
  run_sql(spool, "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES ('old', "
                 "'written plainly', " + std::to_string(now_seconds()) + ", 0, 0)");
  // The rows come back in the order they were written, and those without an id show null, not an
  // invented one.
  const auto shown = inbox("alice");
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_TRUE(shown[0]["message_id"].is_null());
  EXPECT_TRUE(is_message_id(shown[1].value("message_id", "")));
  EXPECT_TRUE(shown[2]["message_id"].is_null());
  EXPECT_EQ(shown[2]["body"], "written plainly");

  // An agent that registered without saying it reads envelopes is sent the plain frame.
  join("plain");
  // The listener stands in for a running agent and keeps the bytes it is sent, so the frame itself
  // can be checked.
  LoopbackListener listener(LoopbackListener::Mode::ReadAll);
  ASSERT_TRUE(listener.listening());
  settle_after_start(agent_.pid(), std::chrono::milliseconds{1});
  const auto registered = std::chrono::system_clock::now();
  // The registration time is given twice, as text and in milliseconds, and both come from the one
  // clock reading above so that they agree.
  ASSERT_TRUE(register_agent({"plain", listener.address(), agent_.pid(), utc_time_text(registered),
                              std::chrono::floor<std::chrono::milliseconds>(registered).time_since_epoch().count(),
                              ""},
                             lumery()));
  const Ran sent = lumo_run({"send", "--from", "bob", "plain", "hello there"});
  EXPECT_EQ(sent.out, "delivered to plain (running agent)\n") << sent.err;
  const auto bytes = listener.received();
  ASSERT_TRUE(bytes);
  // After the first four bytes the frame holds the sender's line and the body, with no message id
  // in it.
  EXPECT_EQ(bytes->substr(4), "__REPLY_TO__:bob\nhello there\n");
  // The send was reported as delivered, but the agent was given no id and no spool can answer for
  // the message, so its receipt is unknown.
  EXPECT_EQ(states("bob", last_sent("bob")), std::vector<std::string>{"unknown"});
}

}  // namespace
}  // namespace lumo

namespace lumo {
namespace {

TEST_F(Conversations, ASendToAGroupReachesEachMemberOnce) {
  for (const char* id : {"alice", "bob", "carol", "dave"}) join(id);
  // Bob is in both groups and is named a third time below as BOB. The targets keep the order of
  // first mention: alice and bob from @reviewers, then carol from @leads.
  ASSERT_EQ(lumo_run({"group", "add", "reviewers", "alice", "bob"}).status, 0);
  ASSERT_EQ(lumo_run({"group", "add", "leads", "bob", "carol"}).status, 0);
  const Ran sent = lumo_run({"send", "--from", "dave", "--json", "-m", "PR #12 is ready", "@reviewers", "@leads", "BOB"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  std::vector<std::string> targets;
  for (const auto& outcome : testing_support::output_json(sent)) targets.push_back(outcome.value("target", "?"));
  EXPECT_EQ(targets, (std::vector<std::string>{"alice", "bob", "carol"}));  // bob once, in any letter case
  // These reads also empty the three inboxes, which the last check of this test depends on.
  for (const char* id : {"alice", "bob", "carol"}) EXPECT_EQ(inbox(id).size(), 1u) << id;
  EXPECT_TRUE(inbox("dave").empty());
  // One group alone still answers with an array; a group that is not there sends nothing.
  EXPECT_TRUE(testing_support::output_json(lumo_run({"send", "--from", "dave", "--json", "@leads", "hi"})).is_array());
  const Ran missing = lumo_run({"send", "--from", "dave", "@nobody", "hi"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("nobody"), std::string::npos) << missing.err;
  // Alice's inbox was emptied above and she is not in @leads, so a message here could have come
  // only from the send to the missing group.
  EXPECT_EQ(inbox("alice").size(), 0u);
}

}  // namespace
}  // namespace lumo
