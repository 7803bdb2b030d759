#include <gtest/gtest.h>

#include <filesystem>

#include "lumo/doctor/doctor.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

namespace stdfs = std::filesystem;

class Doctor : public testing_support::ScratchHome {
 protected:
  void SetUp() override {
    ScratchHome::SetUp();
    // No git on the search path keeps the run independent of the machine's git.
    path_ = std::make_unique<testing_support::ScopedEnv>("PATH", (root() / "no-programs").string());
  }
  void TearDown() override {
    path_.reset();
    ScratchHome::TearDown();
  }

  static std::vector<std::string> names(const DoctorOutcome& outcome) {
    std::vector<std::string> out;
    for (const DoctorCheck& row : outcome.checks) out.push_back(row.name);
    return out;
  }

 private:
  std::unique_ptr<testing_support::ScopedEnv> path_;
};

TEST_F(Doctor, EmptyHomeGivesEverySummaryRowInOrder) {
  testing_support::ScopedEnv lumo("LUMO", std::nullopt);
  auto outcome = doctor(zet(), false);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(names(*outcome),
            (std::vector<std::string>{"zet layout", "env vars", "stale perches", "registry", "pid files",
                                      "spool capacity", "tracked", "sync", "duplicate perches", "orphan avels",
                                      "orphan workers", "host hooks", "privacy"}));
  EXPECT_EQ(outcome->pass_count + outcome->warn_count + outcome->fail_count, outcome->checks.size());
  EXPECT_EQ(outcome->fail_count, 2u) << "the layout is missing and git is missing";
  // The test made the home with its own creation mask, which may leave it open to others.
  const bool open_home = outcome->checks.back().status == "warn";
  EXPECT_EQ(outcome->warn_count, open_home ? 4u : 3u)
      << "env vars, sync and host hooks (none installed), and privacy when the home is open";
  EXPECT_EQ(outcome->checks.front().status, "fail");
  EXPECT_EQ(outcome->checks[6].detail,
            "git missing -- tracked-dir not versioned (commune/signoff still functional)");
}

TEST_F(Doctor, LaterStepsSeeTheRepairsOfEarlierOnes) {
  // A flat copy of a nested perch that looks live only through its ready file
  // (its pid is text): the stale step removes that ready file, so the
  // duplicate step then finds the copy dead and removes it.
  make_perch("alpha", "listener", std::nullopt, true);
  make_perch("alpha", "listener", std::nullopt, false, "team");
  make_perch("team", "listener", std::nullopt, false);

  auto looked = doctor(zet(), false);
  ASSERT_TRUE(looked.has_value());
  EXPECT_TRUE(stdfs::exists(lumery() / "alpha" / "ready"));

  auto fixed = doctor(zet(), true);
  ASSERT_TRUE(fixed.has_value());
  EXPECT_FALSE(stdfs::exists(lumery() / "alpha"));
  EXPECT_TRUE(stdfs::exists(lumery() / "team" / "nested" / "alpha" / "info.json"));
  const auto row = std::find_if(fixed->checks.begin(), fixed->checks.end(), [](const DoctorCheck& c) {
    return c.name == "perch:alpha" && c.detail.starts_with("stale-leftover");
  });
  ASSERT_NE(row, fixed->checks.end());
  EXPECT_EQ(row->detail, "stale-leftover: flat duplicate of nested perch (hint: rm -rf) (auto-cleaned)");
  EXPECT_EQ(fixed->checks.back().name, "privacy");
  EXPECT_EQ(fixed->checks[fixed->checks.size() - 2].name, "host hooks");
  EXPECT_EQ(fixed->checks[fixed->checks.size() - 3].name, "orphan workers");
}

}  // namespace
}  // namespace lumo
