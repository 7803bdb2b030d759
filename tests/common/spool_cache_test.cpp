#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "common/spool.hpp"
#include "common/spool_cache.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

namespace stdfs = std::filesystem;

// An agent of another language that opens the spool the plain way: no kept
// log files, its own connection, closed after each statement.
void plain(const stdfs::path& dir, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir / "spool.db").string().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, ("PRAGMA busy_timeout = 5000; " + sql).c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "") << " in " << sql;
  sqlite3_free(message);
  sqlite3_close(db);
}

std::int64_t now() { return now_unix_seconds().value(); }

class SpoolCacheTest : public testing_support::ScratchHome {
 protected:
  stdfs::path dir() { return lumery() / "p"; }

  std::int64_t count(SpoolCache& cache, std::int64_t at, bool full = false) {
    auto summary = cache.summary("p", dir(), full, at);
    EXPECT_TRUE(summary.has_value()) << (summary ? "" : summary.error().message);
    return summary ? summary->pending : -1;
  }

  // Two waiting messages, and the cache warm: the second look opens nothing.
  void warm(SpoolCache& cache, const std::function<void()>& settle) {
    ASSERT_TRUE(enqueue_message(dir(), "a", "one"));
    ASSERT_TRUE(enqueue_message(dir(), "a", "two"));
    settle();
    ASSERT_EQ(count(cache, now()), 2);
    const std::size_t opened = cache.opened();
    ASSERT_EQ(count(cache, now()), 2);
    ASSERT_EQ(cache.opened(), opened) << "an unchanged spool was opened again";
  }
};

// Every change a spool can go through is seen at the next look, whatever
// state its files were left in: by lumo's last write (the index holds that
// commit), or by a read since (the index was rebuilt and says the log is
// empty, so the database file itself is the proof).
TEST_F(SpoolCacheTest, EveryChangeIsSeenFromEveryResting) {
  struct Change {
    const char* name;
    std::function<void(const stdfs::path&)> apply;
    std::int64_t pending;
  };
  const Change changes[] = {
      {"a lumo insert", [](const stdfs::path& d) { ASSERT_TRUE(enqueue_message(d, "b", "three")); }, 3},
      {"delivered updated the plain way",
       [](const stdfs::path& d) { plain(d, "UPDATE messages SET delivered = 1 WHERE id = 1"); }, 1},
      {"a row deleted the plain way", [](const stdfs::path& d) { plain(d, "DELETE FROM messages WHERE id = 2"); }, 1},
      {"a plain insert, then a lumo read rebuilds the index",
       [](const stdfs::path& d) {
         plain(d, "INSERT INTO messages (from_id, body, created_at) VALUES ('c', 'x', strftime('%s','now'))");
         ASSERT_TRUE(pending_count(d));
       },
       3},
      {"a plain update, a lumo read, then another plain update",
       [](const stdfs::path& d) {
         plain(d, "UPDATE messages SET delivered = 1 WHERE id = 1");
         ASSERT_TRUE(pending_count(d));
         plain(d, "UPDATE messages SET delivered = 1 WHERE id = 2");
         ASSERT_TRUE(pending_count(d));
       },
       0},
      {"checkpoint and log restart between commits",
       [](const stdfs::path& d) {
         auto db = open_spool(d);
         ASSERT_TRUE(db);
         ASSERT_TRUE(db->exec("UPDATE messages SET delivered = 1 WHERE id = 1"));
         ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
         ASSERT_TRUE(db->exec("UPDATE messages SET delivered = 0 WHERE id = 1"));
         ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(RESTART)"));
         ASSERT_TRUE(db->exec("DELETE FROM messages WHERE id = 2"));
       },
       1},
      {"the file replaced by a rename",
       [](const stdfs::path& d) {
         const stdfs::path other = d.parent_path() / "other";
         for (int i = 0; i < 5; ++i) ASSERT_TRUE(enqueue_message(other, "o", "m"));
         stdfs::copy_file(other / "spool.db", d / "spool.db.new");
         stdfs::rename(d / "spool.db.new", d / "spool.db");
       },
       5},
      {"the index removed, then a plain change",
       [](const stdfs::path& d) {
         stdfs::remove(d / "spool.db-shm");
         plain(d, "DELETE FROM messages WHERE id = 1");
       },
       1},
      {"the index removed alone, the content the same",
       [](const stdfs::path& d) { stdfs::remove(d / "spool.db-shm"); }, 2},
  };
  struct Resting {
    const char* name;
    std::function<void(const stdfs::path&)> settle;
  };
  const Resting restings[] = {
      {"after a lumo write", [](const stdfs::path&) {}},
      {"after a lumo read", [](const stdfs::path& d) { ASSERT_TRUE(pending_count(d)); }},
  };
  for (const Resting& resting : restings) {
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(change.name) + ", " + resting.name);
      stdfs::remove_all(lumery());
      stdfs::create_directories(dir());
      SpoolCache cache;
      warm(cache, [&] { resting.settle(dir()); });
      change.apply(dir());
      EXPECT_EQ(count(cache, now()), change.pending);
      EXPECT_EQ(pending_count(dir()).value_or(-1), change.pending) << "the table itself disagrees";
    }
  }
}

// Expiry is a change of the count with no change of the files: the count is
// read again once the first waiting message has expired, not before.
TEST_F(SpoolCacheTest, ACountIsReadAgainWhenAWaitingMessageExpires) {
  stdfs::create_directories(dir());
  ASSERT_TRUE(enqueue_message(dir(), "a", "kept"));
  const std::int64_t t = now();
  plain(dir(), "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', 'short', " +
                   std::to_string(t) + ", 30)");
  SpoolCache cache;
  EXPECT_EQ(count(cache, t), 2);
  const std::size_t opened = cache.opened();
  EXPECT_EQ(count(cache, t + 30), 2);  // its last second
  EXPECT_EQ(cache.opened(), opened);
  EXPECT_EQ(count(cache, t + 31), 1);
  EXPECT_EQ(cache.opened(), opened + 1);
}

// The counts file keeps what a later run needs to open nothing; a file that
// is malformed anywhere is ignored whole.
TEST_F(SpoolCacheTest, CountsFileCarriesProofsAndIgnoresWhatIsMalformed) {
  stdfs::create_directories(dir());
  ASSERT_TRUE(enqueue_message(dir(), "a", "one"));
  const stdfs::path file = lumery() / ".spool-counts";
  {
    SpoolCache cache;
    EXPECT_EQ(count(cache, now()), 1);
    ASSERT_TRUE(cache.save(file));
  }
  {
    SpoolCache cache;
    cache.load(file);
    EXPECT_EQ(count(cache, now()), 1);
    EXPECT_EQ(cache.opened(), 0u) << "a proven count from the file was not used";
  }
  const std::string saved = testing_support::read_file(file);
  const std::string cases[] = {
      saved + "torn line without an end",
      saved + "q\tnot-a-digest\t1\t2\n",
      saved + saved.substr(saved.find('\n') + 1),  // a key twice
      "lumo spool counts 2\n" + saved.substr(saved.find('\n') + 1),
  };
  for (const std::string& text : cases) {
    testing_support::write_file(file, text);
    SpoolCache cache;
    cache.load(file);
    EXPECT_EQ(count(cache, now()), 1);
    EXPECT_EQ(cache.opened(), 1u) << "a malformed file was used: " << text;
  }
}

// A full summary (what top shows) is kept the same way, and the view's
// newest rows follow a change made the plain way.
TEST_F(SpoolCacheTest, FullSummariesFollowPlainWriters) {
  stdfs::create_directories(dir());
  ASSERT_TRUE(enqueue_message(dir(), "a", "first\nsecond line"));
  SpoolCache cache;
  auto first = cache.summary("p", dir(), true, now());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->recent.size(), 1u);
  EXPECT_EQ(first->recent[0].first_line, "first");
  EXPECT_EQ(first->recent[0].state, "stored");
  const std::size_t opened = cache.opened();
  ASSERT_TRUE(cache.summary("p", dir(), true, now()));
  EXPECT_EQ(cache.opened(), opened);
  plain(dir(), "UPDATE messages SET acknowledged = 1700000000000");
  auto second = cache.summary("p", dir(), true, now());
  ASSERT_TRUE(second);
  ASSERT_EQ(second->recent.size(), 1u);
  EXPECT_EQ(second->recent[0].state, "acknowledged");
}

}  // namespace
}  // namespace lumo
