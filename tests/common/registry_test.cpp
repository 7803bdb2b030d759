/*
 * Exercises the agent registry, an SQLite file named .registry in the lumery directory, through
 * its public lookups, registration, removal, purge and inspection. Rows are planted either by raw
 * SQL, which can store values the typed interface would not accept, or by register_agent, and the
 * table is then read back to see what remains. Each fixture test starts from its own scratch
 * directory. One recurring contrast is that lookups turn a failure into an empty optional, while
 * removals and purges report it.
 */
#include "common/registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scratch_home.hpp"

namespace lumo {
namespace {

using testing_support::LiveChild;
using testing_support::reaped_pid;
using testing_support::ScratchHome;

class RegistryTest : public ScratchHome {
 protected:
  // The directory has to be made here, because registry calls refuse a missing one instead of
  // creating it.
  void SetUp() override {
    ScratchHome::SetUp();
    ASSERT_TRUE(fs::create_directories(lumery()));
  }

  // Adds an entry as a registering agent would; `pid` is an SQL literal so
  // that values of any type can be stored.
  void add(const std::string& id, const std::string& address_literal, const std::string& pid_literal) {
    // The connection is local, so it is gone before the code being tested opens its own. A failed
    // ASSERT leaves only this helper, not the calling test.
    auto db = open_registry(lumery());
    ASSERT_TRUE(db) << db.error().message;
    auto done = db->exec("INSERT INTO agents (id, address, pid, started) VALUES ('" + id + "', " +
                         address_literal + ", " + pid_literal + ", strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))");
    ASSERT_TRUE(done) << done.error().message;
  }

  // Sorted by id, so tests can compare against a fixed list whatever the insertion order. The
  // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
  std::vector<std::string> ids() {
    std::vector<std::string> found;
    auto db = open_registry(lumery());
    EXPECT_TRUE(db);
    auto stmt = db->prepare("SELECT id FROM agents ORDER BY id");
    EXPECT_TRUE(stmt);
    while (stmt->step().value_or(false)) found.push_back(stmt->column_text(0).value_or("?"));
    return found;
  }
};

TEST_F(RegistryTest, FirstLookupCreatesAnEmptyRegistry) {
  EXPECT_EQ(registered_address("anyone", lumery()), std::nullopt);
  // Checked before ids(), which opens the registry itself and would blur whether the lookup had
  // created the file.
  ASSERT_TRUE(fs::exists(lumery() / ".registry"));
  EXPECT_TRUE(ids().empty());
}

// Address and pid are read independently: an unusable pid leaves the address readable, and a blob
// address leaves the pid readable. The pid must be an integer that fits 32 unsigned bits, so
// 4294967295 is returned while 4294967296 and -1 give no value.
TEST_F(RegistryTest, LookupsReadTheEntryAsStored) {
  add("agent", "'127.0.0.1:5000'", "42");
  add("named", "'localhost:80'", "4294967295");
  add("negative", "'127.0.0.1:1'", "-1");
  add("too-large", "'127.0.0.1:1'", "4294967296");
  add("text-pid", "'127.0.0.1:1'", "'12a'");
  add("real-pid", "'127.0.0.1:1'", "1.5");
  add("blob-address", "X'3132'", "7");

  struct Case {
    std::string id;
    std::optional<std::string> address;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {"agent", "127.0.0.1:5000", 42},
      {"named", "localhost:80", 4294967295u},  // a host name is returned unchanged
      {"negative", "127.0.0.1:1", std::nullopt},
      {"too-large", "127.0.0.1:1", std::nullopt},
      {"text-pid", "127.0.0.1:1", std::nullopt},
      {"real-pid", "127.0.0.1:1", std::nullopt},
      {"blob-address", std::nullopt, 7},
      {"unknown", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(registered_address(c.id, lumery()), c.address);
    EXPECT_EQ(registered_pid(c.id, lumery()), c.pid);
  }
}

TEST_F(RegistryTest, UnregisterRemovesOnlyTheNamedEntry) {
  add("a", "'127.0.0.1:1'", "1");
  add("b", "'127.0.0.1:2'", "2");
  ASSERT_TRUE(unregister("a", lumery()));
  // Success means the statement ran, not that a row went away, so removing an unknown id succeeds
  // too.
  ASSERT_TRUE(unregister("not-there", lumery()));
  EXPECT_EQ(ids(), std::vector<std::string>{"b"});
}

TEST_F(RegistryTest, AListenerRemovesItsEntryOnlyWhileItIsStillItsOwn) {
  const Registration mine{"agent", "127.0.0.1:4000", 42, "2026-01-01T00:00:00Z"};
  ASSERT_TRUE(register_agent(mine, lumery()));
  const auto stored = registered_entry("agent", lumery());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->address, mine.address);
  EXPECT_EQ(stored->pid, mine.pid);
  EXPECT_EQ(stored->started, mine.started);

  struct Case {
    std::string name;
    Registration claimed;
  };
  // Each claim names a different id, address or pid from the stored row, for example pid 43
  // against 42, and must leave that row alone.
  const Case others[] = {
      {"another pid", {"agent", "127.0.0.1:4000", 43, ""}},
      {"another address", {"agent", "127.0.0.1:4001", 42, ""}},
      {"another id", {"other", "127.0.0.1:4000", 42, ""}},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.name);
    const auto removed = unregister_own(c.claimed, lumery());
    // Two levels of result: the outer one says the registry could be used, the inner bool whether
    // a row was removed.
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed);
    EXPECT_EQ(registered_address("agent", lumery()), mine.address);
  }
  const auto removed = unregister_own(mine, lumery());
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_TRUE(ids().empty());
}

// The id acts as the key: the second call leaves one row, carrying both the new address and the
// new pid.
TEST_F(RegistryTest, RegisteringReplacesTheEntryOfTheSameId) {
  ASSERT_TRUE(register_agent({"agent", "127.0.0.1:1", 1, "then"}, lumery()));
  ASSERT_TRUE(register_agent({"agent", "127.0.0.1:2", 2, "now"}, lumery()));
  EXPECT_EQ(ids(), std::vector<std::string>{"agent"});
  EXPECT_EQ(registered_address("agent", lumery()), "127.0.0.1:2");
  EXPECT_EQ(registered_pid("agent", lumery()), 2u);
}

TEST_F(RegistryTest, PurgeRemovesDeadAgentsAndKeepsLiveAndUnreadableOnes) {
  // Must outlive both purges, since its pid counts as live only while the child runs.
  LiveChild live;
  add("dead-zero", "'127.0.0.1:1'", "0");
  add("dead-reaped", "'127.0.0.1:1'", std::to_string(reaped_pid()));
  add("live", "'127.0.0.1:1'", std::to_string(live.pid()));
  add("negative", "'127.0.0.1:1'", "-1");
  add("text-pid", "'127.0.0.1:1'", "'x'");

  ASSERT_TRUE(purge_dead_agents(lumery()));
  // A pid that cannot be read proves nothing about its process, so those rows stay; pid 0 counts
  // as dead. The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(ids(), (std::vector<std::string>{"live", "negative", "text-pid"}));
  // A second purge finds nothing more to remove and still succeeds.
  ASSERT_TRUE(purge_dead_agents(lumery()));
  EXPECT_EQ(ids().size(), 3u);
}

TEST_F(RegistryTest, PurgeOfAnEmptyRegistrySucceeds) {
  ASSERT_TRUE(purge_dead_agents(lumery()));
  EXPECT_TRUE(ids().empty());
}

TEST_F(RegistryTest, AMissingLumeryIsNeverCreated) {
  const fs::Path missing = lumery() / "absent";
  EXPECT_EQ(registered_address("a", missing), std::nullopt);
  EXPECT_EQ(registered_pid("a", missing), std::nullopt);
  // Changes report the missing directory as a failure, where the lookups above can only answer
  // that there is no entry.
  EXPECT_FALSE(unregister("a", missing));
  EXPECT_FALSE(purge_dead_agents(missing));
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(RegistryTest, AFileThatIsNotADatabaseReadsAsNoEntry) {
  // The content lacks the SQLite file header, so the file exists but cannot be used as a database.
  testing_support::write_file(lumery() / ".registry", std::string(4096, 'x'));
  EXPECT_EQ(registered_address("a", lumery()), std::nullopt);
  const auto removed = unregister("a", lumery());
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().message.find("not a database"), std::string::npos) << removed.error().message;
}

// Only a numeric loopback address is ever dialled.
TEST(RegistryDialling, OnlyNumericLoopbackAddresses) {
  struct Case {
    const char* text;
    bool dialable;
  };
  // A port is required, and names are refused even when they usually resolve to loopback, as
  // localhost does. The whole 127.x.x.x range passes, but an IPv4-mapped IPv6 form does not.
  const Case cases[] = {
      {"127.0.0.1:4000", true},      {"127.8.9.10:1", true},       {"[::1]:4000", true},
      {"localhost:4000", false},     {"10.0.0.1:4000", false},     {"[::ffff:127.0.0.1]:4000", false},
      {"127.0.0.1", false},          {"somewhere", false},         {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(dialable_address(c.text).has_value(), c.dialable) << c.text;
}

// Inspection reads the registry as it is and never creates the file or the table.
TEST_F(RegistryTest, ReadingForInspectionCreatesNothing) {
  const fs::Path file = lumery() / ".registry";
  auto missing = read_registry(lumery());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->state, RegistryState::Missing);
  EXPECT_FALSE(fs::exists(file));

  ASSERT_TRUE(sqlite::Database::open(file));  // an empty database: no agents table
  for (int twice = 0; twice < 2; ++twice) {  // the first reading created no table
    auto no_table = read_registry(lumery());
    ASSERT_TRUE(no_table);
    EXPECT_EQ(no_table->state, RegistryState::NoTable);
  }

  // add() goes through open_registry, unlike the bare open above, so the agents table exists from
  // here on and the state becomes Read.
  add("a", "'127.0.0.1:1'", "7");
  add("b", "'x'", "-1");
  add("c", "'y'", "4294967295");
  add("d", "'z'", "'text'");
  auto read = read_registry(lumery());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->state, RegistryState::Read);
  std::vector<std::string> seen;
  for (const RegistryEntry& e : read->entries) seen.push_back(e.id + "=" + e.address + "@" + std::to_string(e.pid));
  // Rows b and d are dropped because their pids are not 32-bit unsigned integers. Row c stays
  // although its address is just "y": inspection does not check the address format.
  EXPECT_EQ(seen, (std::vector<std::string>{"a=127.0.0.1:1@7", "c=y@4294967295"}));
}

}  // namespace
}  // namespace lumo
