#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/spawn.hpp"
#include "common/spool.hpp"
#include "common/spool_cache.hpp"
#include "support/one_call.hpp"
#include "support/program_search.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace sqlite {

void PrintTo(const UnchangedProof& proof, std::ostream* out) {
  *out << (proof.kind == ProofKind::Absent ? "absent" : proof.kind == ProofKind::None ? "no proof" : "proof ")
       << proof.digest;
}

}  // namespace sqlite
namespace {

using testing_support::once;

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
 public:
  stdfs::path dir() { return lumery() / "p"; }

  std::int64_t count(SpoolCache& cache, std::int64_t at, bool full = false) {
    auto summary = cache.summary("p", dir(), full, at);
    EXPECT_TRUE(summary.has_value()) << (summary ? "" : summary.error().message);
    return summary ? summary->pending : -1;
  }

  // Two waiting messages, and the cache warm: the second look opens nothing.
  void warm(SpoolCache& cache, const std::function<void()>& settle) {
    ASSERT_TRUE(enqueue_message(once(dir()), "a", "one"));
    ASSERT_TRUE(enqueue_message(once(dir()), "a", "two"));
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
      {"a lumo insert", [](const stdfs::path& d) { ASSERT_TRUE(enqueue_message(once(d), "b", "three")); }, 3},
      {"delivered updated the plain way",
       [](const stdfs::path& d) { plain(d, "UPDATE messages SET delivered = 1 WHERE id = 1"); }, 1},
      {"a row deleted the plain way", [](const stdfs::path& d) { plain(d, "DELETE FROM messages WHERE id = 2"); }, 1},
      {"a plain insert, then a lumo read rebuilds the index",
       [](const stdfs::path& d) {
         plain(d, "INSERT INTO messages (from_id, body, created_at) VALUES ('c', 'x', strftime('%s','now'))");
         ASSERT_TRUE(pending_count(once(d)));
       },
       3},
      {"a plain update, a lumo read, then another plain update",
       [](const stdfs::path& d) {
         plain(d, "UPDATE messages SET delivered = 1 WHERE id = 1");
         ASSERT_TRUE(pending_count(once(d)));
         plain(d, "UPDATE messages SET delivered = 1 WHERE id = 2");
         ASSERT_TRUE(pending_count(once(d)));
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
         for (int i = 0; i < 5; ++i) ASSERT_TRUE(enqueue_message(once(other), "o", "m"));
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
      {"after a lumo read", [](const stdfs::path& d) { ASSERT_TRUE(pending_count(once(d))); }},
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
      EXPECT_EQ(pending_count(once(dir())).value_or(-1), change.pending) << "the table itself disagrees";
    }
  }
}

// An agent that writes with the sqlite3 program, in its own process, the
// plain way: its connection neither keeps the log files nor shares lumo's
// settings. Returns what the program printed.
std::string sqlite3_program(const stdfs::path& dir, const std::string& sql) {
  auto ran = platform::run_program(
      {"sqlite3", {"-bail", (dir / "spool.db").string(), ".timeout 5000", sql}, std::nullopt, std::chrono::seconds(20)});
  EXPECT_TRUE(ran && ran->success) << "sqlite3 " << sql << ": " << (ran ? ran->err : ran.error().text);
  return ran ? ran->out : std::string();
}

// The log files lumo keeps (-wal, -shm) never hide what another program
// wrote, in whatever way it wrote, and never lose its rows: the proof
// changes, the count follows, and every row written on either side is there.
TEST_F(SpoolCacheTest, TheSqliteProgramsWritesAreSeenWhileTheLogFilesAreKept) {
  if (!testing_support::can_run_program("sqlite3")) GTEST_SKIP() << "no sqlite3 program on the search path";
  const std::string insert =
      "INSERT INTO messages (from_id, body, created_at) VALUES ('cli', 'row', strftime('%s','now'));";
  struct Change {
    const char* name;
    std::string sql;
    std::int64_t pending;  // after the two waiting messages of `warm`
  };
  const Change changes[] = {
      {"an insert", insert, 3},
      {"an update", "UPDATE messages SET delivered = 1 WHERE id = 1;", 1},
      {"a delete", "DELETE FROM messages WHERE id = 2;", 1},
      // Such a connection keeps the log index in its own memory and never
      // touches the -shm lumo kept.
      {"an insert in exclusive locking mode", "PRAGMA locking_mode = EXCLUSIVE; " + insert, 3},
      {"an update in exclusive locking mode",
       "PRAGMA locking_mode = EXCLUSIVE; UPDATE messages SET delivered = 1 WHERE id = 1;", 1},
      {"an insert after leaving write-ahead mode, which is then taken again",
       "PRAGMA journal_mode = DELETE; " + insert + " PRAGMA journal_mode = WAL;", 3},
      {"an insert, then a checkpoint that empties the log", insert + " PRAGMA wal_checkpoint(TRUNCATE);", 3},
  };
  // How the two waiting messages were written and first counted: each
  // leaves the spool's files in another state.
  struct Resting {
    const char* name;
    std::function<void(SpoolCacheTest&, SpoolCache&)> warm;
  };
  const Resting restings[] = {
      {"written by lumo", [](SpoolCacheTest& t, SpoolCache& cache) { t.warm(cache, [] {}); }},
      {"written by lumo, then read by lumo",
       [](SpoolCacheTest& t, SpoolCache& cache) { t.warm(cache, [&t] { ASSERT_TRUE(pending_count(once(t.dir()))); }); }},
      // Counted while a connection that wrote them was open, the proof is the
      // log index; that connection then closes last and leaves the index
      // telling of a log it has emptied.
      {"written and held by a lumo connection that then closed",
       [](SpoolCacheTest& t, SpoolCache& cache) {
         ASSERT_TRUE(enqueue_message(once(t.dir()), "a", "one"));
         auto held = open_spool(t.dir());
         ASSERT_TRUE(held);
         ASSERT_TRUE(held->exec("INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'two', "
                                "strftime('%s','now'))"));
         ASSERT_EQ(t.count(cache, now()), 2);
         const std::size_t opened = cache.opened();
         ASSERT_EQ(t.count(cache, now()), 2);
         ASSERT_EQ(cache.opened(), opened) << "an unchanged spool was opened again";
       }},
  };
  for (const Resting& resting : restings) {
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(change.name) + ", " + resting.name);
      stdfs::remove_all(lumery());
      stdfs::create_directories(dir());
      SpoolCache cache;
      resting.warm(*this, cache);
      const auto before = sqlite::read_unchanged_proof(dir() / "spool.db", kProofContentCap);
      ASSERT_TRUE(stdfs::exists(dir() / "spool.db-wal") && stdfs::exists(dir() / "spool.db-shm"))
          << "lumo did not keep its log files";
      sqlite3_program(dir(), change.sql);
      EXPECT_NE(sqlite::read_unchanged_proof(dir() / "spool.db", kProofContentCap), before);
      EXPECT_EQ(count(cache, now()), change.pending);
      EXPECT_EQ(pending_count(once(dir())).value_or(-1), change.pending) << "the table itself disagrees";
    }
  }
}

// Rows written in turn by lumo (which keeps the log files) and by the
// sqlite3 program (which removes them when it closes last) are all kept, and
// each side sees the other's.
TEST_F(SpoolCacheTest, RowsWrittenInTurnWithTheSqliteProgramAreAllKept) {
  if (!testing_support::can_run_program("sqlite3")) GTEST_SKIP() << "no sqlite3 program on the search path";
  stdfs::create_directories(dir());
  ASSERT_TRUE(enqueue_message(once(dir()), "lumo", "0"));
  SpoolCache cache;
  constexpr int kRounds = 20;
  for (int i = 1; i <= kRounds; ++i) {
    const std::string mode = i % 2 == 0 ? "PRAGMA locking_mode = EXCLUSIVE; " : "";
    sqlite3_program(dir(), mode + "INSERT INTO messages (from_id, body, created_at) VALUES ('cli', '" +
                               std::to_string(i) + "', strftime('%s','now'));");
    ASSERT_TRUE(enqueue_message(once(dir()), "lumo", std::to_string(i)));
    EXPECT_EQ(count(cache, now()), 2 * i + 1) << "round " << i;
  }
  EXPECT_EQ(sqlite3_program(dir(), "SELECT from_id, COUNT(*) FROM messages GROUP BY from_id ORDER BY from_id;"),
            "cli|" + std::to_string(kRounds) + "\nlumo|" + std::to_string(kRounds + 1) + "\n");
  EXPECT_EQ(sqlite3_program(dir(), "PRAGMA integrity_check;"), "ok\n");
}

// Expiry is a change of the count with no change of the files: the count is
// read again once the first waiting message has expired, not before.
TEST_F(SpoolCacheTest, ACountIsReadAgainWhenAWaitingMessageExpires) {
  stdfs::create_directories(dir());
  ASSERT_TRUE(enqueue_message(once(dir()), "a", "kept"));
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

// A spool whose files have not changed for a while is proven by their heads
// alone, however large it is, and every change after that is seen: a look
// of lumo's own does not move the proof, a write does.
TEST_F(SpoolCacheTest, SettledSpoolsAreProvenByTheirHeadsAlone) {
  struct Case {
    const char* name;
    std::string extra;  // run the plain way after the two messages
  };
  const Case cases[] = {
      {"small", ""},
      // Larger than what is read whole to prove it.
      {"larger than the content read whole",
       "CREATE TABLE bulk (b BLOB); INSERT INTO bulk VALUES (zeroblob(" + std::to_string(kProofContentCap + 4096) +
           "))"},
  };
  const auto at = [&](const Case& c) { return lumery() / (std::string("p-") + (c.extra.empty() ? "s" : "l")); };
  const auto look = [&](SpoolCache& cache, const Case& c) {
    auto summary = cache.summary(c.name, at(c), false, now());
    EXPECT_TRUE(summary.has_value()) << (summary ? "" : summary.error().message);
    return summary ? summary->pending : -1;
  };
  std::vector<SpoolCache> caches(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    stdfs::create_directories(at(cases[i]));
    ASSERT_TRUE(enqueue_message(once(at(cases[i])), "a", "one"));
    const auto head = fs::read_head(at(cases[i]) / "spool.db", 100);
    ASSERT_TRUE(head && *head);
    if ((*head)->changed_ns == 0) {
      GTEST_SKIP() << "this system tells no change time of a file that every write moves: a settled spool is "
                      "read whole, as one that changed lately";
    }
    ASSERT_TRUE(enqueue_message(once(at(cases[i])), "a", "two"));
    if (!cases[i].extra.empty()) plain(at(cases[i]), cases[i].extra);
    ASSERT_EQ(look(caches[i], cases[i]), 2);
  }
  std::this_thread::sleep_for(sqlite::kSettledFor + std::chrono::milliseconds(200));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Case& c = cases[i];
    EXPECT_EQ(look(caches[i], c), 2);
    const std::size_t opened = caches[i].opened();
    EXPECT_EQ(look(caches[i], c), 2);
    EXPECT_EQ(look(caches[i], c), 2);
    EXPECT_EQ(caches[i].opened(), opened) << "a settled spool was opened again";
    ASSERT_TRUE(enqueue_message(once(at(c)), "b", "three"));
    EXPECT_EQ(look(caches[i], c), 3);
    plain(at(c), "UPDATE messages SET delivered = 1 WHERE id = 1");
    EXPECT_EQ(look(caches[i], c), 2);
  }
}

// The proof of a settled database names its size and change time as well as
// its head: bytes written over it in place (as a restore into the same file
// does) that keep its size, its head and its log files give another proof,
// and a look that writes nothing gives the same one.
TEST_F(SpoolCacheTest, ASettledProofMovesWithAWriteInPlaceOnly) {
  stdfs::create_directories(dir());
  ASSERT_TRUE(enqueue_message(once(dir()), "a", "one"));
  ASSERT_TRUE(enqueue_message(once(dir()), "a", "two"));
  const stdfs::path file = dir() / "spool.db";
  // Looked at as if later, when what was just written has settled.
  const auto later = [&] {
    return sqlite::read_unchanged_proof(file, kProofContentCap, nullptr,
                                        std::chrono::system_clock::now() + std::chrono::seconds(60));
  };
  // The first look after a write rebuilds the log index (a change of the
  // proof once, as every look after a write); the looks after it write nothing.
  ASSERT_TRUE(pending_count(once(dir())));
  const auto first = later();
  ASSERT_EQ(first.kind, sqlite::ProofKind::Proof);
  ASSERT_TRUE(pending_count(once(dir())));
  EXPECT_EQ(later(), first) << "a look that writes nothing moved the proof";
  const auto size = stdfs::file_size(file);
  const std::string before = testing_support::read_file(file);
  ASSERT_GT(before.size(), 4096u + 16u);
  // Past the coarsest clock a file system stamps changes with here.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(4096 + 8);
    out.write("in place", 8);
  }
  ASSERT_EQ(stdfs::file_size(file), size);
  ASSERT_EQ(testing_support::read_file(file).substr(0, 100), before.substr(0, 100));
  EXPECT_NE(later(), first) << "bytes written in place kept the proof";
}

// The counts file keeps what a later run needs to open nothing; a file that
// is malformed anywhere is ignored whole.
TEST_F(SpoolCacheTest, CountsFileCarriesProofsAndIgnoresWhatIsMalformed) {
  stdfs::create_directories(dir());
  ASSERT_TRUE(enqueue_message(once(dir()), "a", "one"));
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
  ASSERT_TRUE(enqueue_message(once(dir()), "a", "first\nsecond line"));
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

// A process that keeps a spool open (a following reader, the tool server)
// and also looks at the home keeps its locks on that spool: another process
// that opens and closes the spool then sees it in use and leaves its log in
// place, instead of taking it for unused, checkpointing and removing it.
TEST_F(SpoolCacheTest, ASpoolThisProcessHoldsOpenKeepsItsLocksWhileItIsLookedAt) {
  if (!testing_support::can_run_program("sqlite3")) GTEST_SKIP() << "no sqlite3 program on the search path";
  stdfs::create_directories(dir());
  ASSERT_TRUE(enqueue_message(once(dir()), "a", "one"));
  Spool held(dir());
  ASSERT_TRUE(held.database());
  ASSERT_TRUE(stdfs::exists(dir() / "spool.db-wal"));
  SpoolCache cache;
  for (int look = 0; look < 3; ++look) EXPECT_EQ(count(cache, now()), 1) << "look " << look;
  auto read = read_spool_summary(dir(), true, now(), kProofContentCap);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->summary.pending, 1);
  EXPECT_EQ(sqlite3_program(dir(), "SELECT count(*) FROM messages;"), "1\n");
  EXPECT_TRUE(stdfs::exists(dir() / "spool.db-wal")) << "the other process took the held spool for unused";
  auto db = held.database();
  ASSERT_TRUE(db);
  EXPECT_TRUE((*db)->exec("INSERT INTO messages (from_id, body, created_at) VALUES ('b', 'two', 0)"));
  EXPECT_EQ(sqlite3_program(dir(), "SELECT count(*) FROM messages;"), "2\n");
}

}  // namespace
}  // namespace lumo
