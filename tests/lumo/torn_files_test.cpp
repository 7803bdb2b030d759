// Files caught half-written: every prefix of a valid perch record, settings
// file and wrapper pid file is read without a crash, and a record or settings
// file cut short reads as absent.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "common/lumery.hpp"
#include "common/perch.hpp"
#include "common/platform/process.hpp"
#include "common/sync_settings.hpp"
#include "lumo/doctor/checks_environment.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

using testing_support::write_file;

class TornFiles : public testing_support::ScratchHome {};

// A record of this live process, with two-byte and three-byte characters to
// cut through, and every optional member given.
std::string full_record(std::uint32_t pid) {
  return R"({"lumo_id":"torn","started":"2026-01-02T03:04:05Z","mode":"listener","pid":)" +
         std::to_string(pid) + R"(,"session_id":"s","state":"live","parent_pid":)" + std::to_string(pid) +
         R"(,"parent_id":"p","agent_id":"ä","cwd":"/w/€","project_history":[{"name":"n","branch":"b","first_seen":"f","last_seen":"l"}]})";
}

bool listed(const Home& home, std::string_view id) {
  for (const PerchEntry& p : list_perches(home)) {
    if (p.id == id) return true;
  }
  return false;
}

TEST_F(TornFiles, PerchRecordCutAtEveryByteReadsAsAbsent) {
  const std::uint32_t self = testing_support::own_pid();
  const auto dir = make_perch("torn", "live", self, /*ready=*/true);
  const std::string record = full_record(self);
  for (std::size_t cut = 0; cut < record.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    write_file(dir / "info.json", record.substr(0, cut));
    EXPECT_FALSE(read_info_json(dir).has_value());
    EXPECT_EQ(read_pid(dir), std::nullopt);
    EXPECT_EQ(read_parent_pid(dir), std::nullopt);
    EXPECT_FALSE(perch_is_live(dir));
    EXPECT_FALSE(listed(zet(), "torn"));
    if (HasFailure()) return;
  }
  write_file(dir / "info.json", record);  // the whole record, for contrast
  EXPECT_TRUE(read_info_json(dir).has_value());
  EXPECT_EQ(read_pid(dir), self);
  EXPECT_TRUE(perch_is_live(dir));
  EXPECT_TRUE(listed(zet(), "torn"));
}

TEST_F(TornFiles, SettingsCutAtEveryByteReadAsUnset) {
  const std::string settings =
      R"({"theme":"ŝ","sync":{"state":"enabled","remote_url":"ssh://h/€.git","consecutive_failures":2,)"
      R"("last_failure_reason":"x","next_retry_after_ts":null}})";
  const auto path = std::optional(zet().settings_path());
  std::filesystem::create_directories(path->parent_path());
  for (std::size_t cut = 0; cut < settings.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    write_file(*path, settings.substr(0, cut));
    const auto loaded = load_sync_settings(zet());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, SyncSettings{});
    if (HasFailure()) return;
  }
  write_file(*path, settings);
  const auto loaded = load_sync_settings(zet());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->state, SyncState::Enabled);
  EXPECT_EQ(loaded->consecutive_failures, 2u);
}

// A pid file carries no end mark, so a cut inside the digits is a shorter
// number; a cut before them, or inside a character, reads as no pid file.
TEST_F(TornFiles, PidFileCutAtEveryByteIsAbsentOrADigitPrefix) {
  const std::string digits = "4194301";
  const std::string content = "\u2003+" + digits + " \r\n";  // framed by an em space
  const auto status = std::optional(zet().status_dir());
  std::filesystem::create_directories(*status);
  const auto file = *status / ".avel-wrapper-torn.pid";
  const std::size_t digits_at = content.find(digits);
  for (std::size_t cut = 0; cut <= content.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const std::string torn = content.substr(0, cut);
    write_file(file, torn);
    const auto pid = parse_pid_file(torn);
    const std::size_t shown = cut <= digits_at ? 0 : std::min(cut - digits_at, digits.size());
    if (shown == 0) {
      EXPECT_EQ(pid, std::nullopt);
    } else {
      EXPECT_EQ(pid, std::stoul(digits.substr(0, shown)));
    }
    const auto records = check_pid_files(zet(), /*fix=*/false);
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 1u);
    if (shown == 0) {
      EXPECT_EQ(records->front().message, "0 wrapper pid files, all alive");
    } else if (!is_pid_alive(*pid)) {
      EXPECT_EQ(records->front().message, "dead pid " + std::to_string(*pid));
    }
    EXPECT_EQ(testing_support::read_file(file), torn);  // read, never changed
  }
}

}  // namespace
}  // namespace lumo
