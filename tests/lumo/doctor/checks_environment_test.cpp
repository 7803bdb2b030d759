#include <gtest/gtest.h>

#include <filesystem>

#include "lumo/doctor/checks_environment.hpp"
#include "lumo/doctor/doctor.hpp"
#include "support/check_records.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

using testing_support::only_record;

using testing_support::set_env;
using testing_support::write_file;
namespace stdfs = std::filesystem;

class EnvironmentChecks : public testing_support::ScratchHome {};

TEST_F(EnvironmentChecks, ZetLayout) {
  struct Case {
    std::vector<const char*> present;  // created as directories, or as a file when named "file:..."
    CheckStatus status;
    std::string message;  // "{home}" stands for the home path
  };
  const Case cases[] = {
      {{"lumery", "avels/tracked", "pulses", "status", "logs_latest"}, CheckStatus::Pass,
       "all subdirectories present at {home}"},
      {{"lumery", "avels/tracked", "file:pulses", "status", "logs_latest"}, CheckStatus::Pass,
       "all subdirectories present at {home}"},
      {{"lumery", "avels", "status"}, CheckStatus::Fail, "missing: avels/tracked, pulses, logs_latest"},
      {{}, CheckStatus::Fail, "missing: lumery, avels/tracked, pulses, status, logs_latest"},
  };
  for (const Case& c : cases) {
    stdfs::remove_all(home());
    stdfs::create_directories(home());
    for (std::string p : c.present) {
      if (p.starts_with("file:")) write_file(home() / p.substr(5), "");
      else stdfs::create_directories(home() / p);
    }
    auto record = only_record(check_zet_layout(unresolved(), false));
    ASSERT_TRUE(record.has_value());
    std::string expected = c.message;
    if (auto at = expected.find("{home}"); at != std::string::npos) expected.replace(at, 6, home().string());
    EXPECT_EQ(*record, (CheckRecord{"zet layout", c.status, expected}));
  }
}

TEST_F(EnvironmentChecks, EnvVars) {
  struct Case {
    std::optional<std::string> lumo, live;
    CheckRecord expected;
  };
  const std::string hint = " (restart Claude Code to re-run the SessionStart hook)";
  const Case cases[] = {
      {"a", "b", {"env vars", CheckStatus::Pass, "$LUMO and $LIVE both set"}},
      {"", std::nullopt, {"env vars", CheckStatus::Warn, "missing: $LIVE" + hint}},
      {std::nullopt, std::nullopt, {"env vars", CheckStatus::Warn, "missing: $LUMO, $LIVE" + hint}},
      {"\xff", "", {"env vars", CheckStatus::Warn, "missing: $LUMO" + hint}},
  };
  for (const Case& c : cases) {
    testing_support::ScopedEnv lumo("LUMO", c.lumo);
    testing_support::ScopedEnv live("LIVE", c.live);
    EXPECT_EQ(only_record(check_env_vars(zet(), false)).value(), c.expected);
  }
}

TEST(PidFileContent, Parsing) {
  struct Case {
    std::string content;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {" 42\n", 42},     {"+7", 7},         {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"-1", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt},      {"+", std::nullopt},
      {"1 2", std::nullopt}, {"++1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_pid_file(c.content), c.pid) << c.content;
}

TEST_F(EnvironmentChecks, PidFilesReportDeadWrappersAndRemoveThemWithFix) {
  testing_support::LiveChild one, two;
  const std::uint32_t dead = testing_support::reaped_pid();
  const stdfs::path status = home() / "status";
  stdfs::create_directories(status);
  write_file(status / ".avel-wrapper-a.pid", std::to_string(one.pid()));
  write_file(status / ".avel-wrapper-b.pid", " " + std::to_string(two.pid()) + "\n");
  write_file(status / ".avel-wrapper-c.pid", std::to_string(dead));
  write_file(status / ".avel-wrapper-d.pid", "letters");
  write_file(status / "avel-wrapper-e.pid", std::to_string(dead));
  write_file(status / ".avel-wrapper-f.PID", std::to_string(dead));

  const std::string name = "pid:.avel-wrapper-c.pid";
  const std::string dead_text = "dead pid " + std::to_string(dead);
  EXPECT_EQ(check_pid_files(zet(), false).value(), (std::vector<CheckRecord>{{name, CheckStatus::Warn, dead_text}}));
  EXPECT_TRUE(stdfs::exists(status / ".avel-wrapper-c.pid"));

  EXPECT_EQ(check_pid_files(zet(), true).value(),
            (std::vector<CheckRecord>{{name, CheckStatus::Warn, dead_text + " -- removed"}}));
  EXPECT_FALSE(stdfs::exists(status / ".avel-wrapper-c.pid"));
  EXPECT_TRUE(stdfs::exists(status / ".avel-wrapper-d.pid"));
  EXPECT_TRUE(stdfs::exists(status / "avel-wrapper-e.pid"));

  EXPECT_EQ(check_pid_files(zet(), false).value(),
            (std::vector<CheckRecord>{{"pid files", CheckStatus::Pass, "2 wrapper pid files, all alive"}}));
}

TEST_F(EnvironmentChecks, EmptyStatusDirectory) {
  EXPECT_EQ(check_pid_files(zet(), false).value(),
            (std::vector<CheckRecord>{{"pid files", CheckStatus::Pass, "0 wrapper pid files, all alive"}}));
}

TEST(DoctorTally, CountsFollowTheRows) {
  const DoctorOutcome outcome = tally({{"a", CheckStatus::Pass, "x"},
                                       {"b", CheckStatus::Fail, "y"},
                                       {"a", CheckStatus::Warn, "z"},
                                       {"c", CheckStatus::Pass, "w"}});
  EXPECT_EQ(outcome.pass_count, 2u);
  EXPECT_EQ(outcome.warn_count, 1u);
  EXPECT_EQ(outcome.fail_count, 1u);
  ASSERT_EQ(outcome.checks.size(), 4u);
  EXPECT_EQ(outcome.checks[1].status, "fail");
  EXPECT_EQ(outcome.checks[2].detail, "z");
}

}  // namespace
}  // namespace lumo
