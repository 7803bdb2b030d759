/*
 * Checks what sending a message reports and what it leaves behind. Each test builds perch
 * directories in a scratch home, in some cases adds a registry row that gives the agent an
 * address, sends through send_with_report, and then compares the report with the spool, the
 * registry and the bytes a loopback listener received. Status and delivery are checked apart,
 * because a message for a running agent can be reported as Sent and still travel by the spool. The
 * direct route needs a registry row and an address that can be dialled; in the other cases here an
 * accepted message ends up in the spool.
 */
#include "common/core/send.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/platform/process.hpp"
#include "common/recorded_process.hpp"
#include "common/registry.hpp"
#include "common/util/utc_time.hpp"
#include "support/listener.hpp"
#include "support/scratch_home.hpp"
#include "support/spool_rows.hpp"

namespace lumo {
namespace {

using testing_support::LiveChild;
using testing_support::LoopbackListener;
using testing_support::reaped_pid;
using testing_support::ScratchHome;

using testing_support::spool_rows;

// Fixture for the send tests. The perch's own record and the registry row are set up separately,
// so a test can give them different pids: live_perch names this process, while register_agent
// takes any pid.
class SendTest : public ScratchHome {
 protected:
  // Builds the path without creating anything, so it also serves for perches that must stay
  // absent.
  fs::Path flat(const std::string& id) const { return lumery() / id; }

  // A perch whose agent counts as running: ready file, and this process's pid.
  fs::Path live_perch(const std::string& id) {
    // This process is sure to be alive for the whole test, which makes the pid check succeed.
    return make_perch(id, "listener", testing_support::own_pid(), true);
  }

  // Adds the row that makes a direct delivery possible. The ASSERT macros need a function
  // returning void, and a failure ends this helper but not the test that called it.
  void register_agent(const std::string& id, const std::string& address, std::uint32_t pid) {
    auto db = open_registry(lumery());
    ASSERT_TRUE(db) << db.error().message;
    auto stmt = db->prepare("INSERT INTO agents (id, address, pid, started, started_ms) VALUES (?1, ?2, ?3, ?4, ?5)");
    ASSERT_TRUE(stmt);
    settle_after_start(pid, std::chrono::milliseconds{1});
    // One clock reading, taken after the wait above, feeds both time columns, so the text and the
    // milliseconds name the same instant.
    const auto at = std::chrono::system_clock::now();
    const std::string now = utc_time_text(at);
    const auto now_ms = std::chrono::floor<std::chrono::milliseconds>(at).time_since_epoch().count();
    // The positions follow the column list of the INSERT: id, address, pid, started, started_ms.
    // The chain stops at the first bind that fails.
    ASSERT_TRUE(stmt->bind_text(1, id) && stmt->bind_text(2, address) && stmt->bind_int64(3, pid) &&
                stmt->bind_text(4, now) && stmt->bind_int64(5, now_ms));
    ASSERT_TRUE(stmt->step());
  }

  // For sends that must not fail. On an error the expectation is recorded and a blank report with
  // Delivery::None comes back, so the caller's own checks go on without reading an absent value.
  SendReport send_ok(const std::string& target, const std::string& sender, const std::string& body) {
    auto report = send_with_report(zet(), target, sender, body);
    EXPECT_TRUE(report) << report.error().message;
    return report.value_or(SendReport{{}, Delivery::None});
  }
};

// All cases share one scratch home and no clean-up runs between them, so each row needs a perch id
// of its own.
TEST_F(SendTest, OutcomeFollowsTheTargetAndTheBody) {
  LiveChild parent;
  struct Case {
    std::string name;
    // Runs inside the loop, just before the send, and not while the table is built.
    std::function<fs::Path()> setup;  // the perch directory to inspect
    std::string target;
    std::string body;
    SendStatus status;
    Delivery delivery;
    std::string spooled_body;  // empty when nothing may be spooled
  };
  // The setup lambdas capture this pid and the parent process by reference, so both have to
  // outlive the loop.
  const std::uint32_t dead = reaped_pid();
  // A missing perch is reported before a blank body, as the "ghost" row shows. Trimming cuts
  // Unicode whitespace at both ends and leaves the no-break space between a and b alone. Nested
  // perches are found through their parent's directory, so the flat beta-avel directory in the
  // last row gives NoPerch although it is marked ready.
  const Case cases[] = {
      {"missing perch", [this] { return flat("nonexistent-test-perch-xyz"); }, "nonexistent-test-perch-xyz",
       "hello", SendStatus::NoPerch, Delivery::None, ""},
      {"missing perch beats empty body", [this] { return flat("ghost"); }, "ghost", "  ", SendStatus::NoPerch,
       Delivery::None, ""},
      {"blank body", [this] { return make_perch("idle", "listener", std::nullopt, false); }, "idle", "   ",
       SendStatus::EmptyMessage, Delivery::None, ""},
      {"unicode blank body", [this] { return make_perch("idle2", "listener", std::nullopt, false); }, "idle2",
       "\xE3\x80\x80\xC2\xA0\t", SendStatus::EmptyMessage, Delivery::None, ""},
      {"not running", [this] { return make_perch("idle3", "listener", std::nullopt, false); }, "idle3",
       "  hello\n", SendStatus::Queued, Delivery::Spooled, "hello"},
      {"unicode trim keeps inner space",
       [this] { return make_perch("idle4", "listener", std::nullopt, false); }, "idle4",
       "\xE2\x80\x83 a \xC2\xA0 b\xE3\x80\x80", SendStatus::Queued, Delivery::Spooled, "a \xC2\xA0 b"},
      {"ready without record",
       [this] {
         // Made by hand instead of with make_perch, so that the directory has a ready file but no
         // info.json. That still counts as running.
         const fs::Path dir = flat("bare");
         // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda must
         // return a path.
         EXPECT_TRUE(fs::create_directories(dir));
         testing_support::write_file(dir / "ready", "");
         return dir;
       },
       "bare", "hi", SendStatus::Sent, Delivery::Spooled, "hi"},
      {"dead pid, live parent",
       [&, this] {
         const fs::Path dir = make_perch("orphan", "listener", dead, true);
         // Replaces the record with one that also names a live parent. The agent's own pid stays
         // dead, so the parent alone turns the Queued of the "gone" row into Sent.
         testing_support::write_file(
             dir / "info.json", testing_support::info_json_text("orphan", "listener", dead, parent.pid()));
         return dir;
       },
       "orphan", "hi", SendStatus::Sent, Delivery::Spooled, "hi"},
      {"dead pid, no parent", [&, this] { return make_perch("gone", "listener", dead, true); }, "gone", "hi",
       SendStatus::Queued, Delivery::Spooled, "hi"},
      {"nested avel", [this] { return make_perch("alpha-avel", "avel", std::nullopt, false, "alpha"); },
       "alpha-avel", "hi", SendStatus::Queued, Delivery::Spooled, "hi"},
      {"nested worker", [this] { return make_perch("alpha-w2", "working", std::nullopt, true, "alpha"); },
       "alpha-w2", "hi", SendStatus::Sent, Delivery::Spooled, "hi"},
      {"flat directory of a nested id", [this] { return make_perch("beta-avel", "avel", 1, true); },
       "beta-avel", "hi", SendStatus::NoPerch, Delivery::None, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::Path dir = c.setup();
    const SendReport report = send_ok(c.target, "test-from", c.body);
    EXPECT_EQ(report.outcome.target, c.target);
    EXPECT_EQ(report.outcome.status, c.status);
    // The queued flag follows the status and not the delivery: a Sent message that was spooled has
    // it false.
    EXPECT_EQ(report.outcome.queued, c.status == SendStatus::Queued);
    EXPECT_EQ(report.delivery, c.delivery);
    const auto rows = spool_rows(dir);
    if (c.spooled_body.empty()) {
      EXPECT_TRUE(rows.empty());
      // No rows could also mean a spool that was created and left empty, so the files themselves
      // must be absent.
      EXPECT_FALSE(fs::exists(dir / "spool.db"));
      EXPECT_FALSE(fs::exists(dir / ".has-messages"));
    } else {
      // Stops here on a wrong count, since the next lines read the first row.
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].from_id, "test-from");
      EXPECT_EQ(rows[0].body, c.spooled_body);
      EXPECT_TRUE(fs::exists(dir / ".has-messages"));
    }
  }
}

TEST_F(SendTest, TargetsWithoutAPerchTouchNoDatabase) {
  // Joined to the lumery's path as they stand, ".." would name its parent and the empty string the
  // lumery itself. They must give NoPerch just like an ordinary id that has no directory.
  for (const std::string target : {"nonexistent-test-perch-xyz", "..", "", "a/b", "c:d"}) {
    SCOPED_TRACE(target);
    const SendReport report = send_ok(target, "test-from", "hello");
    EXPECT_EQ(report.outcome.status, SendStatus::NoPerch);
    EXPECT_FALSE(report.outcome.queued);
    // Checked after each send, so the trace names the target that caused a registry to appear.
    EXPECT_FALSE(fs::exists(lumery() / ".registry"));
  }
  EXPECT_FALSE(fs::exists(lumery() / "nonexistent-test-perch-xyz"));
}

TEST_F(SendTest, InvalidIdentifierDoesNotEvenCreateTheHome) {
  // Uses unresolved() where other tests use zet(), so the check on home() shows that a bad
  // identifier is answered before any directory is made.
  const auto report = send_with_report(unresolved(), "..", "a", "hello");
  ASSERT_TRUE(report.has_value()) << report.error().message;
  EXPECT_EQ(report->outcome.status, SendStatus::NoPerch);
  EXPECT_FALSE(fs::exists(home()));
}

TEST_F(SendTest, RegisteredAgentGetsTheFrameAndTheSpoolStaysUntouched) {
  struct Case {
    std::string sender;
    std::string payload;
  };
  // The body is trimmed at its ends and sent with one line break after it. A reply line goes in
  // front when there is a sender and is left out when the sender is empty.
  const Case cases[] = {
      {"test-from", "__REPLY_TO__:test-from\nline one\nline two\n"},
      {"", "line one\nline two\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("sender '" + c.sender + "'");
    // The sender's length keeps the ids apart: "test-from" gives target9 and the empty sender
    // gives target0.
    const fs::Path dir = live_perch("target" + std::to_string(c.sender.size()));
    const std::string id = fs::name_text(dir);
    LoopbackListener listener;
    ASSERT_TRUE(listener.listening());
    register_agent(id, listener.address(), testing_support::own_pid());

    const SendReport report = send_ok(id, c.sender, "\n line one\nline two \n");
    EXPECT_EQ(report.outcome.status, SendStatus::Sent);
    EXPECT_EQ(report.delivery, Delivery::DirectPlain);  // an agent that did not say it reads envelopes
    const auto received = listener.received();
    ASSERT_TRUE(received);
    // The payload starts after four leading bytes, whose content is not compared. Without this
    // check a shorter reply would make substr throw.
    ASSERT_GE(received->size(), 4u);
    EXPECT_EQ(received->substr(4), c.payload);
    EXPECT_FALSE(fs::exists(dir / "spool.db"));
    EXPECT_FALSE(fs::exists(dir / ".has-messages"));
  }
}

// The perch record names this live process in each case, so the message is Sent by way of the
// spool. What varies is the pid in the registry row, which decides whether the row outlives the
// failed dial.
TEST_F(SendTest, UnreachableAgentLosesItsEntryOnlyWhenDead) {
  LiveChild live;
  struct Case {
    std::string name;
    std::uint32_t pid;
    bool entry_stays;
  };
  // Pid 0 is treated like a dead process, so its entry goes too.
  const Case cases[] = {{"dead", reaped_pid(), false}, {"zero", 0, false}, {"live", live.pid(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::Path dir = live_perch(c.name);
    register_agent(c.name, testing_support::refusing_address(), c.pid);

    const SendReport report = send_ok(c.name, "from", "hello");
    EXPECT_EQ(report.outcome.status, SendStatus::Sent);
    EXPECT_EQ(report.delivery, Delivery::Spooled);
    EXPECT_EQ(spool_rows(dir).size(), 1u);
    EXPECT_EQ(registered_address(c.name, lumery()).has_value(), c.entry_stays);
  }
}

TEST_F(SendTest, AddressesThatAreNotNumericLoopbackAreNeverDialled) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.listening());
  const std::string port = std::to_string(listener.port());
  // Two of these carry the listener's real port, so a dial would be noticed: one is a host name,
  // the other an IPv4-mapped IPv6 address. The middle one has no port at all.
  const std::vector<std::string> addresses = {"localhost:" + port, "127.0.0.1", "[::ffff:127.0.0.1]:" + port};
  // With a dead pid a failed dial would remove the entry, as in the test above, so an entry that
  // is still there shows that no dial was tried.
  const std::uint32_t dead = reaped_pid();
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const std::string& address = addresses[i];
    SCOPED_TRACE(address);
    const std::string id = "t" + std::to_string(i);
    const fs::Path dir = live_perch(id);
    register_agent(id, address, dead);

    const SendReport report = send_ok(id, "from", "hello");
    EXPECT_EQ(report.delivery, Delivery::Spooled);
    EXPECT_EQ(spool_rows(dir).size(), 1u);
    EXPECT_EQ(registered_address(id, lumery()), address);  // no failed dial, so no clean-up
  }
  // One listener covers all the addresses. The wait gives a late connection time to show up.
  EXPECT_EQ(listener.received(std::chrono::milliseconds(300)), std::nullopt);
}

TEST_F(SendTest, PeerThatClosesAtOnceFallsBackToTheSpool) {
  const fs::Path dir = live_perch("target");
  LoopbackListener listener(LoopbackListener::Mode::CloseAtOnce);
  ASSERT_TRUE(listener.listening());
  register_agent("target", listener.address(), testing_support::own_pid());
  // Larger than the socket buffers (and the largest a message may be), so the
  // writes cannot all land before the peer is gone.
  const std::string body(kMaxBodyBytes, 'b');

  const SendReport report = send_ok("target", "from", body);
  EXPECT_EQ(report.outcome.status, SendStatus::Sent);
  EXPECT_EQ(report.delivery, Delivery::Spooled);
  const auto rows = spool_rows(dir);
  ASSERT_EQ(rows.size(), 1u);
  // Comparing sizes keeps a mismatch from printing the whole body.
  EXPECT_EQ(rows[0].body.size(), body.size());
  // The registered pid is this running process, so the failed delivery does not cost the agent its
  // entry.
  EXPECT_TRUE(registered_address("target", lumery()));
}

TEST_F(SendTest, AMessageThatCannotBeSpooledIsAnError) {
  const fs::Path dir = make_perch("broken", "listener", std::nullopt, false);
  // The bytes do not form a database, so the spool cannot be opened. With no other route left, the
  // failure comes back as an error and not as a status.
  testing_support::write_file(dir / "spool.db", std::string(4096, 'x'));
  const auto sent = send_with_report(zet(), "broken", "from", "hello");
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message.find("not a database"), std::string::npos) << sent.error().message;
}

// Unlike the body, the target is not trimmed: " idle" does not find the perch "idle", and the
// report repeats it with its space.
TEST_F(SendTest, TheTargetIsTakenAsWritten) {
  make_perch("idle", "listener", std::nullopt, false);
  const auto sent = send_with_report(zet(), " idle", "from", "hello");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->outcome.target, " idle");
  EXPECT_EQ(sent->outcome.status, SendStatus::NoPerch);
}

}  // namespace
}  // namespace lumo
