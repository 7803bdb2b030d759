/*
 * Exercises a message spool: a SQLite file, spool.db, in a perch directory, with an empty
 * .has-messages file beside it as a marker. The tests queue messages one at a time or in batches,
 * take or claim them, and then check the outcome through the spool's own queries, through the rows
 * themselves and through the files on disk. Rows that need a chosen age or delivery state are
 * inserted with plain SQL. The fixture's tests count on a perch that does not exist until they
 * make it. Where value_or stands inside a check, its fallback is usually a value that fails the
 * check, so an error cannot pass for the expected answer.
 */
#include "common/spool.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/unread.hpp"
#include "common/util/sqlite.hpp"
#include "common/util/utc_time.hpp"
#include "support/one_call.hpp"
#include "support/run_together.hpp"
#include "support/scratch_home.hpp"
#include "support/spool_rows.hpp"

namespace lumo {
namespace {

using testing_support::once;

using testing_support::ScratchHome;

using Row = testing_support::SpoolRow;

std::vector<Row> read_rows(const fs::Path& dir) { return testing_support::spool_rows(dir); }

// Runs SQL on its own connection, beside whatever the spool code does. A failed assertion marks
// the test as failed but returns only from this helper, so the calling test carries on with its
// next statement.
void exec(const fs::Path& db_path, const std::string& sql) {
  auto db = sqlite::Database::open(db_path);
  ASSERT_TRUE(db) << db.error().message;
  auto done = db->exec(sql);
  ASSERT_TRUE(done) << done.error().message;
}

class SpoolTest : public ScratchHome {
 protected:
  // Only builds the path. Nothing is created here, which lets the tests check whether a call made
  // the directory.
  fs::Path perch() const { return lumery() / "target"; }
};

TEST_F(SpoolTest, CountingAMissingSpoolReadsZeroAndCreatesNothing) {
  auto pending = pending_count(once(perch()));
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(pending) << pending.error().message;
  EXPECT_EQ(*pending, 0);
  EXPECT_FALSE(fs::exists(perch()));

  auto stats = spool_stats(once(perch()));
  ASSERT_TRUE(stats) << stats.error().message;
  EXPECT_EQ(stats->message_count, 0);
  EXPECT_EQ(stats->body_size, 0);
  EXPECT_FALSE(fs::exists(perch()));

  auto db = open_spool(perch());
  ASSERT_TRUE(db);
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && mode->step().value_or(false));
  EXPECT_EQ(mode->column_text(0).value_or(""), "wal");
}

TEST_F(SpoolTest, EnqueueStoresRowsThatNeverExpireAndWritesTheMarker) {
  ASSERT_TRUE(enqueue_message(once(perch()), "test-from", "hello"));
  ASSERT_TRUE(enqueue_message(once(perch()), "", "second"));

  const auto rows = read_rows(perch());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, 1);
  EXPECT_EQ(rows[0].from_id, "test-from");
  EXPECT_EQ(rows[0].body, "hello");
  EXPECT_EQ(rows[1].id, 2);
  EXPECT_EQ(rows[1].from_id, "");
  // A ttl_seconds of 0 means no lifetime, and both flags at 0 mean that nobody has taken or put
  // off the row yet.
  for (const Row& row : rows) {
    EXPECT_EQ(row.ttl_seconds, 0);
    EXPECT_EQ(row.delivered, 0);
    EXPECT_EQ(row.deferred, 0);
  }
  EXPECT_TRUE(fs::exists(perch() / ".has-messages"));
  // The marker's existence is the whole signal; the file has no content.
  EXPECT_EQ(testing_support::read_file(perch() / ".has-messages"), "");
  EXPECT_EQ(pending_count(once(perch())).value_or(-1), 2);
}

TEST_F(SpoolTest, TimingsTellWhenEachMessageWasStoredAndTaken) {
  // The fallback is a vector with one element, so a failed call would not look like an empty list.
  EXPECT_TRUE(message_timings(once(perch()), 0, 10).value_or(std::vector<MessageTiming>{{}}).empty());
  EXPECT_FALSE(fs::exists(perch() / "spool.db"));  // reading made no spool
  const auto before = now_unix_seconds().value_or(0);
  ASSERT_TRUE(enqueue_message(once(perch()), "a", "first"));
  // The callback accepts the messages by returning true, and the first row then counts as read.
  // The second message is queued only afterwards, so it stays unread.
  ASSERT_TRUE(take_unread(once(perch()), [](const std::vector<SpoolMessage>&) { return true; }));
  ASSERT_TRUE(enqueue_message(once(perch()), "b", "second"));
  const auto rows = message_timings(once(perch()), before, 10);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_GE((*rows)[0].created_at, before);
  EXPECT_TRUE((*rows)[0].read);
  // Whole seconds are compared because created_at has no finer part. A row created at 100 and read
  // at 100.250 s has read_ms 100250, and 100250 / 1000 is 100, which still passes.
  EXPECT_GE((*rows)[0].read_ms / 1000, (*rows)[0].created_at);
  EXPECT_FALSE((*rows)[1].read);
  EXPECT_EQ((*rows)[1].read_ms, 0);
  // The newest within the bound, and none stored before `since`.
  const auto newest = message_timings(once(perch()), before, 1);
  ASSERT_TRUE(newest && newest->size() == 1);
  // With a limit of one, the unread row must be the second message, since the first was read
  // above.
  EXPECT_FALSE(newest->front().read);
  EXPECT_TRUE(message_timings(once(perch()), before + 3600, 10).value_or(std::vector<MessageTiming>{{}}).empty());
}

TEST_F(SpoolTest, NestedIdentifiersUseTheParentsNestedDirectory) {
  // The directory comes from perch_of, not from joining the name to lumery(): alpha-avel belongs
  // under alpha/nested, and no directory of that name may appear at the top level.
  ASSERT_TRUE(enqueue_message(once(perch_of("alpha-avel").dir), "x", "hi"));
  EXPECT_TRUE(fs::exists(lumery() / "alpha" / "nested" / "alpha-avel" / "spool.db"));
  EXPECT_FALSE(fs::exists(lumery() / "alpha-avel"));
}

// Each case is one row in a fresh spool: (seconds before now it was created,
// ttl_seconds, delivered) and whether it counts as pending.
TEST_F(SpoolTest, PendingFollowsDeliveryAndLifetimeButSizeCountsEveryRow) {
  // The age is relative, so created_at can be worked out from the clock just before the row is
  // written.
  struct Case {
    std::int64_t age;
    std::int64_t ttl;
    int delivered;
    bool pending;
  };
  const Case cases[] = {
      {10 * 365 * 86400, 0, 0, true},   // no lifetime, written years ago
      {10 * 365 * 86400, -5, 0, true},  // negative lifetime never expires
      {60, 60, 0, true},                // the second in which it expires still counts
      {61, 60, 0, false},
      {0, 0, 1, false},  // delivered
      {0, 0, 7, false},  // any non-zero value means delivered
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("age " + std::to_string(c.age) + " ttl " + std::to_string(c.ttl));
    // Starts at a value that equals neither expected count, 0 or 1.
    std::int64_t pending = -1;
    // Repeat when the clock ticked between writing the row and counting.
    for (int attempt = 0; attempt < 3; ++attempt) {
      // The counter grows with each attempt and not just with each case, so a repeat gets an empty
      // spool and message_count stays 1.
      const fs::Path dir = lumery() / ("case" + std::to_string(n++));
      // This creates the messages table that the INSERT below needs.
      ASSERT_TRUE(open_spool(dir));
      const std::int64_t before = now_unix_seconds().value();
      // Written directly so that the test controls created_at and delivered. With a clock of 1000,
      // an age of 60 and a lifetime of 60, created_at is 940: the row is pending at 1000 and
      // expired at 1001, which is why one tick can change the answer.
      exec(dir / "spool.db",
           "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES ('f', 'abc', " +
               std::to_string(before - c.age) + ", " + std::to_string(c.ttl) + ", " +
               std::to_string(c.delivered) + ")");
      pending = pending_count(once(dir)).value_or(-1);
      const auto stats = spool_stats(once(dir));
      ASSERT_TRUE(stats);
      // Holds for the expired and delivered cases too, and does not depend on the clock, so it can
      // be checked on each attempt.
      EXPECT_EQ(stats->message_count, 1);
      EXPECT_EQ(stats->body_size, 3);
      if (now_unix_seconds().value() == before) break;
    }
    // Checked after the loop, so only the last attempt counts and a count spoiled by a clock tick
    // is dropped.
    EXPECT_EQ(pending, c.pending ? 1 : 0);
  }
}

TEST_F(SpoolTest, BodySizeCountsCharactersNotBytes) {
  // The escape \xA9 ends there because l is not a hex digit. A letter from a to f in its place
  // would be read as part of the escape.
  ASSERT_TRUE(enqueue_message(once(perch()), "a", "h\xC3\xA9llo"));      // "héllo": 5 characters, 6 bytes
  ASSERT_TRUE(enqueue_message(once(perch()), "a", "\xF0\x9F\x90\xA6"));  // one character, 4 bytes
  const auto stats = spool_stats(once(perch()));
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->message_count, 2);
  // 5 + 1 characters; counting bytes would give 6 + 4 = 10.
  EXPECT_EQ(stats->body_size, 6);
}

TEST_F(SpoolTest, OpeningMigratesAnOldTableOnceAndKeepsItsRows) {
  // SQLite creates a database file but not the directory around it.
  ASSERT_TRUE(fs::create_directories(perch()));
  // An older table with five columns, without delivered or deferred. Its rows get the default
  // lifetime of 0, so they are still pending despite creation times of 1 and 2.
  exec(perch() / "spool.db",
       "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT "
       "NULL, "
       "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);"
       "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'one', 1), ('b', 'two', 2);");

  // The second round meets a table that is already migrated: it must neither add the columns again
  // nor fail nor change the rows.
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open);
    EXPECT_EQ(pending_count(once(perch())).value_or(-1), 2);
    const auto rows = read_rows(perch());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].body, "two");
    EXPECT_EQ(rows[1].delivered, 0);
    EXPECT_EQ(rows[1].deferred, 0);
    auto db = open_spool(perch());
    ASSERT_TRUE(db);
    auto columns = db->prepare("SELECT COUNT(*) FROM pragma_table_info('messages')");
    // The 5 original columns plus the 3 and the 5 named below make 13. A new column in the schema
    // means a new total here.
    ASSERT_TRUE(columns && columns->step().value_or(false));
    // delivered, deferred, claimed_at and the envelope's five added
    EXPECT_EQ(columns->column_int64(0).value_or(0), 13);
  }
}

TEST_F(SpoolTest, AMarkerThatCannotBeWrittenDoesNotFailTheInsert) {
  ASSERT_TRUE(fs::create_directories(perch() / ".has-messages"));  // a directory where the marker file goes
  // The stored row is what counts as success; the marker is secondary, and failing to write it is
  // not reported as an error.
  ASSERT_TRUE(enqueue_message(once(perch()), "a", "kept"));
  EXPECT_EQ(read_rows(perch()).size(), 1u);
}

TEST_F(SpoolTest, FailuresCarryTheReasonAndWriteNoMarker) {
  ASSERT_TRUE(fs::create_directories(perch()));
  // The file exists but lacks the SQLite header, so SQLite itself rejects it.
  testing_support::write_file(perch() / "spool.db", std::string(4096, 'x'));
  const auto queued = enqueue_message(once(perch()), "a", "lost");
  ASSERT_FALSE(queued);
  EXPECT_NE(queued.error().message.find("not a database"), std::string::npos) << queued.error().message;
  EXPECT_FALSE(fs::exists(perch() / ".has-messages"));
  // An unreadable spool is an error, whereas a missing one counts as zero.
  EXPECT_FALSE(pending_count(once(perch())));
  EXPECT_FALSE(spool_stats(once(perch())));

  // A perch directory that cannot be created: its parent is a file.
  testing_support::write_file(lumery() / "plain-file", "");
  const auto blocked = enqueue_message(once(lumery() / "plain-file" / "perch"), "a", "lost");
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().message.empty());
}

// A spool held open by a following reader is opened again when its file was
// removed or replaced behind it: what is stored through it must land in the
// spool readers find at the perch, never in a file no one can reach.
TEST_F(SpoolTest, HeldSpoolFollowsItsFileWhenItIsRemovedOrReplaced) {
  // A complete spool with one row, used as the replacement file. Only spool.db is copied from it
  // later, so the row has to be in that file and not just in its -wal companion.
  const fs::Path elsewhere = lumery() / "elsewhere";
  ASSERT_TRUE(enqueue_message(once(elsewhere), "o", "from the replacement"));
  struct Case {
    const char* name;
    bool replace;
    std::vector<std::string> expected;
  };
  const Case cases[] = {{"removed", false, {"second"}}, {"replaced", true, {"from the replacement", "second"}}};
  for (const Case& c : cases) {
    Spool spool(perch());
    ASSERT_TRUE(enqueue_message(spool, "a", "first")) << c.name;
    std::error_code ec;
    // The -wal and -shm files belong to the old database and must go with it. The error code keeps
    // an absent one from throwing.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(perch() / (std::string("spool.db") + suffix), ec);
    }
    if (std::filesystem::exists(perch() / "spool.db")) GTEST_SKIP() << "an open file cannot be removed on this system";
    if (c.replace) std::filesystem::copy_file(elsewhere / "spool.db", perch() / "spool.db");
    // Uses the same Spool object that stored "first" in the file now gone. "first" is therefore in
    // neither expected list, while "second" must be readable at the perch.
    ASSERT_TRUE(enqueue_message(spool, "a", "second")) << c.name;
    std::vector<std::string> bodies;
    for (const Row& row : read_rows(perch())) bodies.push_back(row.body);
    EXPECT_EQ(bodies, c.expected) << c.name;
    // Clears the perch so that the next case starts without a spool.
    std::filesystem::remove_all(perch());
  }
}

// Shared by the worker and the test that adds up the rows, so the expected total follows any
// change.
constexpr int kMessagesEach = 10;

// Queues kMessagesEach messages from sender p<index> into the perch args[0].
LUMO_WORKER(spool_enqueuer) {
  for (int i = 0; i < kMessagesEach; ++i) {
    auto queued = enqueue_message(once(fs::Path(args.at(0))), "p" + std::to_string(index), "m" + std::to_string(i));
    // The exit status is how the parent test learns of a failure; the text on stderr gives the
    // process and the reason.
    if (!queued) {
      std::fprintf(stderr, "process %d: %s\n", index, queued.error().message.c_str());
      return 1;
    }
  }
  return 0;
}

TEST_F(SpoolTest, ProcessesCreatingOneSpoolAtOnceLoseNothing) {
  constexpr int kProcesses = 8;
  const fs::Path dir = perch();
  // The perch does not exist yet, so the eight processes compete to create the directory and the
  // table as well as to insert.
  const auto statuses = testing_support::run_together(kProcesses, "spool_enqueuer", {dir.string()}, root());
  EXPECT_EQ(statuses, std::vector<int>(kProcesses, 0));
  const auto stats = spool_stats(once(dir));
  ASSERT_TRUE(stats);
  // 8 processes with 10 messages each give 80 rows.
  EXPECT_EQ(stats->message_count, kProcesses * kMessagesEach);
}

TEST(UnixSeconds, DropsTheFractionAndFailsFatallyBeforeTheEpoch) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(unix_seconds(epoch).value(), 0);
  EXPECT_EQ(unix_seconds(epoch + milliseconds(1999)).value(), 1);
  // Truncating this to seconds would give 0, the same as the epoch itself, so the sign has to be
  // noticed before the fraction is dropped.
  const auto before = unix_seconds(epoch - microseconds(1));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message, "System clock before UNIX epoch");
  EXPECT_TRUE(before.error().fatal);
}

// A clock past 2262 overflows the nanosecond count of system_clock; read in
// seconds it is a true count, never a time before the epoch.
TEST(UnixSeconds, TimesPastTheNanosecondClockKeepTheirValue) {
  using namespace std::chrono;
  // A signed 64-bit count of nanoseconds ends at about 9,223,372,036.85 seconds, so the first
  // value is the first whole second beyond it.
  for (const std::int64_t count : {9'223'372'037LL, 10'000'000'000LL, 253'402'300'800LL}) {
    const auto seconds = unix_seconds(sys_seconds{std::chrono::seconds{count}});
    ASSERT_TRUE(seconds.has_value()) << count << ": " << seconds.error().message;
    EXPECT_EQ(*seconds, count);
  }
  const auto before = unix_seconds(sys_seconds{std::chrono::seconds{-1}});
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message, "System clock before UNIX epoch");
  // The clock read in seconds agrees with the nanosecond clock while both can count.
  const std::int64_t nanosecond_clock =
      duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
  const std::int64_t now = now_unix_seconds().value();
  // The clocks are read one after another, so a difference of up to two seconds is accepted.
  EXPECT_LE(std::abs(now - nanosecond_clock), 2) << now << " vs " << nanosecond_clock;
  EXPECT_LE(std::abs(utc_now_seconds().time_since_epoch().count() - now), 2);
}

}  // namespace
}  // namespace lumo

namespace lumo {
namespace {

TEST_F(SpoolTest, AMessageWithAnIdIsStoredOnceAndRowsWithoutOneAlwaysAre) {
  // Designated initializers must follow the order in which Envelope declares its fields; fields
  // left out keep their defaults.
  const Envelope first{.id = new_message_id(), .ttl_seconds = 60, .urgent = true};
  auto stored = enqueue_message(once(perch()), "bob", "once", first);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_FALSE(stored->duplicate);
  // Removed so that its absence after the second call shows that a duplicate does not write it
  // again.
  fs::remove_file(perch() / ".has-messages");
  stored = enqueue_message(once(perch()), "bob", "once", first);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->duplicate);
  EXPECT_FALSE(fs::exists(perch() / ".has-messages"));  // nothing new to tell a reader
  // The same id was read by its reader meanwhile: still the same message.
  Spool held(perch());
  ASSERT_EQ(claim_pending(held, 1).value_or(std::vector<SpoolMessage>{}).size(), 1u);
  // The fallback says "not a duplicate", so an error fails the check.
  EXPECT_TRUE(enqueue_message(once(perch()), "bob", "once", first).value_or(Stored{false}).duplicate);
  // Rows without an id are messages of agents that give none: each is stored.
  ASSERT_TRUE(enqueue_message(once(perch()), "old", "twice", Envelope{}));
  ASSERT_TRUE(enqueue_message(once(perch()), "old", "twice", Envelope{}));
  EXPECT_EQ(testing_support::spool_bodies(perch()), (std::vector<std::string>{"once", "twice", "twice"}));
  const auto rows = read_rows(perch());
  EXPECT_EQ(rows[0].ttl_seconds, 60);
}

// A batch from another home: ids already stored, repeated within the batch,
// or new; each answer says which, and one row is kept per id.
TEST_F(SpoolTest, ABatchStoresEachIdOnceAndSaysWhichWereThereAlready) {
  const std::string earlier = new_message_id(), fresh = new_message_id(), twice = new_message_id();
  ASSERT_TRUE(enqueue_message(once(perch()), "bob@desk", "earlier", Envelope{.id = earlier}));
  fs::remove_file(perch() / ".has-messages");
  Spool held(perch());
  // Builds a batch from pairs of id and body. Sender and lifetime are the same throughout, so the
  // rows differ only in what the test is about.
  const auto batch = [](std::initializer_list<std::pair<std::string, std::string_view>> rows) {
    std::vector<QueuedMessage> messages;
    for (const auto& [id, body] : rows) messages.push_back({"bob@desk", body, Envelope{.id = id, .ttl_seconds = 30}});
    return messages;
  };
  auto stored = enqueue_messages(held, batch({{earlier, "earlier again"},
                                              {fresh, "fresh"},
                                              {twice, "twice"},
                                              {"", "no id"},
                                              {twice, "twice again"},
                                              {"", "no id"}}));
  ASSERT_TRUE(stored) << stored.error().message;
  std::vector<bool> duplicates;
  for (const Stored& one : *stored) duplicates.push_back(one.duplicate);
  // One answer per message, in batch order. The first "twice" is new and the later one is a
  // duplicate of it, while both messages with an empty id are stored.
  EXPECT_EQ(duplicates, (std::vector<bool>{true, false, false, false, true, false}));
  // The text stored first wins: neither "earlier again" nor "twice again" replaces the body
  // already kept under its id.
  EXPECT_EQ(testing_support::spool_bodies(perch()),
            (std::vector<std::string>{"earlier", "fresh", "twice", "no id", "no id"}));
  EXPECT_EQ(read_rows(perch()).back().ttl_seconds, 30);
  EXPECT_TRUE(fs::exists(perch() / ".has-messages"));
  // Nothing new: no marker for a reader.
  fs::remove_file(perch() / ".has-messages");
  stored = enqueue_messages(held, batch({{fresh, "fresh again"}, {earlier, "earlier again"}}));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(std::ranges::all_of(*stored, [](const Stored& one) { return one.duplicate; }));
  EXPECT_FALSE(fs::exists(perch() / ".has-messages"));
  EXPECT_EQ(testing_support::spool_bodies(perch()).size(), 5u);
}

// Each row of a batch keeps its own texts: the batch's values are handed to
// SQLite without a copy, so a row written with another row's (or freed)
// bytes would show here. The texts are long enough to live on the heap, and
// of different lengths.
TEST_F(SpoolTest, EachRowOfABatchHoldsItsOwnTexts) {
  std::vector<std::string> bodies, ids;
  std::vector<QueuedMessage> messages;
  for (int i = 0; i < 40; ++i) {
    // The lengths run from 27 characters for i = 0 to 301 for i = 39, and the filler letter
    // changes from row to row, so swapped bytes would be visible.
    bodies.push_back("body " + std::to_string(i) + " " + std::string(20 + i * 7, static_cast<char>('a' + i % 26)));
    ids.push_back(new_message_id());
  }
  // A separate loop, because reply_to can name the next message's id and the ids must all exist
  // first. Message 0 has no reply_to, and message 1 names ids[2].
  for (int i = 0; i < 40; ++i) {
    messages.push_back({"sender-" + std::to_string(i) + "@a-home-with-a-long-name", bodies[i],
                        Envelope{.id = ids[i], .reply_to = i % 3 == 0 ? std::string() : ids[(i + 1) % 40]}});
  }
  Spool held(perch());
  auto stored = enqueue_messages(held, messages);
  ASSERT_TRUE(stored) << stored.error().message;
  ASSERT_EQ(stored->size(), 40u);
  auto db = sqlite::Database::open(perch() / std::string(kSpoolName));
  ASSERT_TRUE(db) << db.error().message;
  // Ordering by id gives the rows in the order they were inserted, so they can be compared with
  // the batch one by one.
  auto select = db->prepare("SELECT from_id, body, message_id, reply_to FROM messages ORDER BY id");
  ASSERT_TRUE(select);
  for (const QueuedMessage& message : messages) {
    ASSERT_TRUE(select->step().value_or(false));
    EXPECT_EQ(select->column_text(0).value_or("?"), message.from_id);
    EXPECT_EQ(select->column_text(1).value_or("?"), message.body);
    EXPECT_EQ(select->column_text(2).value_or("?"), message.envelope.id);
    // For messages that reply to nothing this expects an empty text; the fallback "?" would not
    // match it.
    EXPECT_EQ(select->column_text(3).value_or("?"), message.envelope.reply_to);
  }
  // No row may be left over. The fallback of true makes an error fail here as well.
  EXPECT_FALSE(select->step().value_or(true));
}

// Follows one message from Unknown through Stored and Delivered to Acknowledged, then checks
// Expired on a second row. Claiming alone does not change the receipt; confirming the claim does.
TEST_F(SpoolTest, ReceiptsFollowTheRowThroughItsStates) {
  const std::string id = new_message_id();
  EXPECT_EQ(receipt_of(once(perch()), id).value_or(Receipt::Stored), Receipt::Unknown);  // no spool
  EXPECT_FALSE(fs::exists(perch()));
  ASSERT_TRUE(enqueue_message(once(perch()), "bob", "hi", Envelope{.id = id}));
  EXPECT_EQ(receipt_of(once(perch()), id).value_or(Receipt::Unknown), Receipt::Stored);
  Spool held(perch());
  auto claimed = claim_pending(held, 4242);
  ASSERT_TRUE(claimed && claimed->size() == 1u);
  EXPECT_EQ(receipt_of(once(perch()), id).value_or(Receipt::Unknown), Receipt::Stored);  // taken, not yet shown
  // Confirms with the same claimant number, 4242, that made the claim, and names the row by the id
  // that the claim returned.
  ASSERT_TRUE(confirm_claimed(held, 4242, {claimed->front().id}));
  EXPECT_EQ(receipt_of(once(perch()), id).value_or(Receipt::Unknown), Receipt::Delivered);
  EXPECT_EQ(acknowledge_message(once(perch()), id, 5).value_or(false), true);
  EXPECT_EQ(receipt_of(once(perch()), id).value_or(Receipt::Unknown), Receipt::Acknowledged);
  // An id that no row carries is not an error: the call succeeds and answers false.
  EXPECT_EQ(acknowledge_message(once(perch()), new_message_id(), 5).value_or(true), false);

  const std::string expiring = new_message_id();
  // Created 61 seconds ago with a lifetime of 60, so it is already past its last valid second. A
  // clock tick before the check only makes it older, so no retry is needed.
  exec(perch() / kSpoolName,
       "INSERT INTO messages (from_id, body, created_at, ttl_seconds, message_id) VALUES ('bob', 'late', " +
           std::to_string(*now_unix_seconds() - 61) + ", 60, '" + expiring + "')");
  EXPECT_EQ(receipt_of(once(perch()), expiring).value_or(Receipt::Unknown), Receipt::Expired);
}

}  // namespace
}  // namespace lumo
