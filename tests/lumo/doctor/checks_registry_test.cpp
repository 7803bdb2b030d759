/*
 * Runs check_registry against SQLite registries built row by row in a scratch home, and compares
 * the single record it returns as well as what is left in the database. A row counts as alive when
 * its process runs and its address accepts a connection, so the fixture supplies real listeners,
 * running pids and the pid of a reaped process. Rows whose pid or address cannot be read are
 * neither alive nor stale. With the fix flag off the registry must stay as found; with it on, rows
 * of dead processes go, and the rest stay.
 */
#include "lumo/doctor/checks_registry.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/process.hpp"
#include "common/util/sqlite.hpp"
#include "support/check_records.hpp"
#include "support/listener.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

using testing_support::only_record;

using testing_support::LiveChild;
using testing_support::LoopbackListener;
using testing_support::reaped_pid;
using testing_support::refusing_address;
namespace stdfs = std::filesystem;

// A registry row; address and pid are SQL literals so that any stored type can be written.
struct Row {
  std::string id;
  std::string address;
  std::string pid;
};

// Quotes inside the text are not escaped, so callers must pass text without a single quote.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

class RegistryCheckTest : public testing_support::ScratchHome {
 protected:
  // The registry's directory has to exist first, because the tests write the database file
  // straight into it.
  void SetUp() override {
    ScratchHome::SetUp();
    stdfs::create_directories(lumery());
  }

  stdfs::path registry() const { return lumery() / ".registry"; }

  // An agents table without constraints, so that NULLs and odd types can be stored.
  void make_registry(const std::vector<Row>& rows) {
    // The table is created without IF NOT EXISTS, so a test that builds several registries must
    // delete the old file before each call. A failed ASSERT leaves this helper but not the test
    // that called it.
    auto db = sqlite::Database::open(registry());
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(
        db->exec("CREATE TABLE agents (id TEXT PRIMARY KEY, address TEXT, pid INTEGER, started TEXT)"));
    for (const Row& row : rows) {
      // Address and pid go in unquoted, which lets a row hold NULL, a number, a quoted string or
      // an SQL expression.
      auto done = db->exec("INSERT INTO agents VALUES (" + quoted(row.id) + ", " + row.address + ", " +
                           row.pid + ", strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))");
      ASSERT_TRUE(done) << done.error().message;
    }
  }

  // Sorting by id lets callers compare with a fixed list. An error while stepping ends the loop
  // just as the last row does, so it would show up as missing ids.
  std::vector<std::string> ids() {
    std::vector<std::string> found;
    auto db = sqlite::Database::open(registry());
    EXPECT_TRUE(db);
    auto stmt = db->prepare("SELECT id FROM agents ORDER BY id");
    EXPECT_TRUE(stmt);
    while (stmt->step().value_or(false)) found.push_back(stmt->column_text(0).value_or("?"));
    return found;
  }

  // The quoted address of a fresh listener on 127.0.0.1 that lives until the test ends.
  std::string listening() {
    // The listener is kept in the fixture because destroying it would close the port and turn a
    // healthy row into a stale one.
    listeners.push_back(std::make_unique<LoopbackListener>(LoopbackListener::Mode::CloseAtOnce));
    EXPECT_TRUE(listeners.back()->listening());
    return quoted(listeners.back()->address());
  }

  std::vector<std::unique_ptr<LoopbackListener>> listeners;
  // The test process itself serves as a pid that is certain to be running.
  const std::string self = std::to_string(testing_support::own_pid());
  // A running process other than the test itself, for a row that must survive the purge.
  LiveChild live;
  // The process has already ended and been waited for, so its pid no longer names a running
  // process.
  const std::string dead = std::to_string(reaped_pid());
};

CheckRecord record(CheckStatus status, std::string message) {
  return {"registry", status, std::move(message)};
}

// Each case runs with the fix flag off and on, and both runs must give the same record and the
// same file bytes.
TEST_F(RegistryCheckTest, GradesTheRegistryAndLeavesItAsFoundWhenNothingIsStale) {
  struct Case {
    // Besides labelling failures, this text is compared with "no registry" below, so renaming that
    // case changes what is expected of the file.
    std::string what;
    // Building is delayed until the loop has cleared the previous case, so the listeners opened
    // here are still alive when the check runs.
    std::function<void()> build;
    CheckRecord expected;
  };
  const std::vector<Case> cases{
      {"no registry", [] {}, record(CheckStatus::Pass, "no registry database (normal if never used TCP)")},
      {"empty database", [&] { testing_support::write_file(registry(), ""); },
       record(CheckStatus::Pass, "empty registry (no agents table)")},
      {"not a database", [&] { testing_support::write_file(registry(), std::string(200, 'z')); },
       record(CheckStatus::Pass, "empty registry (no agents table)")},
      {"no rows", [&] { make_registry({}); }, record(CheckStatus::Pass, "no entries")},
      {"only unreadable rows",
       [&] {
         // Four pids cannot be used: -1 is below the range, NULL is no number, 4294967296 is one
         // past the largest unsigned 32-bit value, and '12a' stays text despite the INTEGER
         // column. The last row has a good pid but no address. None of the five is counted, hence
         // "no entries" instead of "5 stale".
         make_registry({{"negative", listening(), "-1"},
                        {"null-pid", listening(), "NULL"},
                        {"too-large", listening(), "4294967296"},
                        {"text-pid", listening(), quoted("12a")},
                        {"null-address", "NULL", self}});
       },
       record(CheckStatus::Pass, "no entries")},
      {"two healthy rows",
       [&] {
         make_registry({{"a", listening(), self}, {"b", listening(), self}});
       },
       record(CheckStatus::Pass, "2 entries, all healthy")},
      {"healthy next to unreadable",
       [&] {
         make_registry({{"a", listening(), self}, {"negative", listening(), "-1"}});
       },
       record(CheckStatus::Pass, "1 entries, all healthy")},
  };
  for (const bool fix : {false, true}) {
    for (const Case& c : cases) {
      // The file goes before the listeners do, and both before the build, so that no row of an
      // earlier case is left to be graded.
      stdfs::remove_all(registry());
      listeners.clear();
      c.build();
      // Taken after the build and before the check, so a difference can only come from the check
      // itself.
      const std::string before = testing_support::read_file(registry());
      const auto got = only_record(check_registry(zet(), fix));
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(*got, c.expected) << c.what << " fix=" << fix;
      // Looking for a registry must not create one, which opening a missing SQLite file for
      // writing could do.
      EXPECT_EQ(stdfs::exists(registry()), c.what != "no registry") << c.what;
      EXPECT_EQ(testing_support::read_file(registry()), before) << c.what << " fix=" << fix;
    }
  }
}

TEST_F(RegistryCheckTest, RegistryThatCannotBeOpenedFails) {
  // A directory in place of the database file makes the open fail, unlike the missing, empty and
  // garbage files, which pass.
  stdfs::create_directories(registry());
  const auto got = only_record(check_registry(zet(), false));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, CheckStatus::Fail);
  EXPECT_TRUE(got->message.starts_with("cannot open registry: ")) << got->message;
  // The reason after the prefix varies by platform, so the test asks only that there is one.
  EXPECT_GT(got->message.size(), std::string("cannot open registry: ").size());
}

// Every case pairs one healthy row with one stale row, so the expected count is always 1 alive and
// 1 stale. This shows that one bad row does not affect the grading of its neighbour.
TEST_F(RegistryCheckTest, StaleEntriesAreDeadPidsOrAddressesThatDoNotAnswer) {
  struct Case {
    std::string what;
    Row row;
  };
  // Forms that would reach this listener if they were dialled.
  const LoopbackListener target(LoopbackListener::Mode::CloseAtOnce);
  ASSERT_TRUE(target.listening());
  const std::string port = std::to_string(target.port());
  const std::vector<Case> cases{
      {"dead pid at a live address", {"dead", listening(), dead}},
      {"live pid at a refusing address", {"refusing", quoted(refusing_address()), self}},
      {"host name", {"named", quoted("localhost:" + port), self}},
      {"not an address", {"garbage", quoted("somewhere"), self}},
      // The mapped form of 127.0.0.1 is not taken as loopback, so it is never dialled.
      {"mapped loopback", {"mapped", "'[::ffff:127.0.0.1]:' || " + quoted(port), self}},
  };
  for (const Case& c : cases) {
    stdfs::remove_all(registry());
    make_registry({{"healthy", listening(), self}, c.row});
    const auto got = only_record(check_registry(zet(), false));
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, record(CheckStatus::Warn, "1 alive, 1 stale")) << c.what;
  }
}

// Of the four rows, "healthy" is alive, "refusing" and "dead" are stale, and "negative" is not
// counted. The purge is narrower than the stale count: a process that runs but does not answer
// keeps its row.
TEST_F(RegistryCheckTest, FixPurgesOnlyDeadPidsAndReportsCountsFromBefore) {
  make_registry({{"healthy", listening(), self},
                 {"refusing", quoted(refusing_address()), std::to_string(live.pid())},
                 {"dead", listening(), dead},
                 {"negative", listening(), "-1"}});

  // The first run has the fix flag off and must leave the four rows in place for the second.
  auto report = only_record(check_registry(zet(), false));
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, record(CheckStatus::Warn, "1 alive, 2 stale"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"dead", "healthy", "negative", "refusing"}));

  auto fixed = only_record(check_registry(zet(), true));
  ASSERT_TRUE(fixed);
  // The counts describe the registry before the purge, and the status stays a warning although the
  // dead row is gone.
  EXPECT_EQ(*fixed, record(CheckStatus::Warn, "1 alive, 2 stale -- cleaned"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"healthy", "negative", "refusing"}));
}

}  // namespace
}  // namespace lumo
