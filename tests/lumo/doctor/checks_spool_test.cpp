/*
 * Fills message spools of chosen size in a scratch home and compares the records of
 * check_spool_capacity with the expected ones. A spool is reported when it holds more than 100
 * messages or more than 512000 body characters, and one passing record stands for the case where
 * none does. Each spool is described by a SpoolFixture, which fill turns into a perch directory
 * with a database.
 */
#include "lumo/doctor/checks_spool.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/spool.hpp"
#include "support/check_records.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

using testing_support::pass_record;
using testing_support::sorted;
using testing_support::warn_record;
namespace stdfs = std::filesystem;

// A perch whose spool holds `count` messages with `size` characters of bodies in all.
struct SpoolFixture {
  std::string id;
  std::string parent;
  int count;
  // This total is stored in the first message, so it has no effect when count is zero.
  int size;
  bool delivered = false;
};

class SpoolCapacityTest : public testing_support::ScratchHome {
 protected:
  // A failed ASSERT returns from this helper alone; the calling test goes on and then fails on its
  // records.
  void fill(const SpoolFixture& f) {
    const stdfs::path dir = make_perch(f.id, "live", 1, false, f.parent);
    auto db = open_spool(dir);
    ASSERT_TRUE(db) << db.error().message;
    // One transaction around the inserts saves a separate commit to disk for each of up to 150
    // messages.
    ASSERT_TRUE(db->exec("BEGIN"));
    for (int i = 0; i < f.count; ++i) {
      // One message carries every body character; the rest are empty.
      auto insert =
          db->prepare("INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('t', ?1, 0, ?2)");
      ASSERT_TRUE(insert);
      ASSERT_TRUE(insert->bind_text(1, i == 0 ? std::string(static_cast<std::size_t>(f.size), 'x') : ""));
      ASSERT_TRUE(insert->bind_int64(2, f.delivered ? 1 : 0));
      // This tests for an error, not for a row, since an INSERT returns none.
      ASSERT_TRUE(insert->step());
    }
    ASSERT_TRUE(db->exec("COMMIT"));
  }
};

TEST_F(SpoolCapacityTest, WarnsForEachSpoolOverItsLimits) {
  const auto within = pass_record("spool capacity", "all spools within limits");
  const auto over = [](std::string id, std::string counts) {
    return warn_record("spool:" + id, counts + " -- consider draining");
  };
  struct Case {
    std::string what;
    std::vector<SpoolFixture> spools;
    std::vector<CheckRecord> expected;
  };
  // Both limits are inclusive: 100 messages with 512000 characters pass, while 101 messages or
  // 512001 characters warn. Sizes are shown in units of 1024, so 512001 gives 500KB and 101 gives
  // 0KB. For the rounding case, 1536 is 1.5 and becomes 2, 2560 is 2.5 and also becomes 2, 3584 is
  // 3.5 and becomes 4, and 2561 is just over 2.5 and becomes 3. Those four spools hold 150
  // messages so that they are reported at all.
  const std::vector<Case> cases{
      {"no perches", {}, {within}},
      {"at both limits", {{"full", "", 100, 512000}}, {within}},
      {"one message too many", {{"busy", "", 101, 101}}, {over("busy", "101 messages, 0KB")}},
      {"one character too many", {{"big", "", 3, 512001}}, {over("big", "3 messages, 500KB")}},
      {"delivered messages count", {{"done", "", 101, 0, true}}, {over("done", "101 messages, 0KB")}},
      {"nested perch", {{"team-avel", "team", 150, 10}}, {over("team-avel", "150 messages, 0KB")}},
      {"halves round to even",
       {{"a", "", 150, 1536}, {"b", "", 150, 2560}, {"c", "", 150, 3584}, {"d", "", 150, 2561}},
       {over("a", "150 messages, 2KB"), over("b", "150 messages, 2KB"), over("c", "150 messages, 4KB"),
        over("d", "150 messages, 3KB")}},
  };
  for (const Case& c : cases) {
    // Perches of the previous case would otherwise be counted again.
    stdfs::remove_all(lumery());
    for (const SpoolFixture& spool : c.spools) fill(spool);
    const CheckRecords got = check_spool_capacity(zet(), false);
    ASSERT_TRUE(got) << c.what;
    // Both sides are sorted because the order in which spools are visited is not part of the test.
    EXPECT_EQ(sorted(*got), sorted(c.expected)) << c.what;
  }
}

TEST_F(SpoolCapacityTest, UnreadableSpoolIsLeftOut) {
  fill({"busy", "", 101, 0});
  // A directory named spool.db cannot be opened as a database. The spool gets no record of its
  // own, and the overfull one beside it must still be reported.
  stdfs::create_directories(make_perch("broken", "live", 1, false) / "spool.db");
  const CheckRecords got = check_spool_capacity(zet(), false);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector{warn_record("spool:busy", "101 messages, 0KB -- consider draining")});
}

}  // namespace
}  // namespace lumo
