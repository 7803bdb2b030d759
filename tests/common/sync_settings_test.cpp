/*
 * Writes one settings.json after another, loads the sync settings from it and compares the whole
 * result with an expected value. A missing file, broken JSON or a single bad value inside "sync"
 * gives the default settings as a successful result. Members with unknown names are ignored.
 */
#include "common/sync_settings.hpp"

#include <gtest/gtest.h>

#include "support/scratch_home.hpp"

namespace lumo {
namespace {

using testing_support::ScratchHome;
using testing_support::write_file;
namespace stdfs = std::filesystem;

class SyncSettingsTest : public ScratchHome {};

// Leaves the other fields at their defaults, so comparing with the result also shows that loading
// set nothing else.
SyncSettings with_state(SyncState state) {
  SyncSettings s;
  s.state = state;
  return s;
}

TEST_F(SyncSettingsTest, LoadsTheSyncMemberOrTheDefault) {
  SyncSettings full;
  full.state = SyncState::Failing;
  full.remote_url = "git@host:me/avels.git";
  full.last_prompted_ts = "t1";
  full.remind_after_ts = "t2";
  full.acked_ts = "t3";
  // The largest value of an unsigned 32-bit counter. One more, 4294967296, is refused in the table
  // below and does not wrap to 0.
  full.consecutive_failures = 4294967295u;
  full.recovered_aborts = 2;
  full.last_failure_ts = "t4";
  full.last_failure_reason = "remote-404";
  full.next_retry_after_ts = "t5";
  SyncSettings no_remote = with_state(SyncState::Failing);
  no_remote.consecutive_failures = 3;

  // The default value, expected wherever the file is absent or refused.
  const SyncSettings unset;
  struct Case {
    const char* what;
    std::optional<std::string> file;
    SyncSettings expected;
  };
  // One bad member discards the whole sync object. "negative counter" has a valid state of
  // "failing", yet the default is expected and not a failing state with a zero counter. A repeated
  // member is refused even when both values agree, as in "duplicate sync".
  const Case cases[] = {
      {"no file", std::nullopt, unset},
      {"empty object", "{}", unset},
      {"every member",
       R"({"sync": {"state": "failing", "remote_url": "git@host:me/avels.git", "last_prompted_ts": "t1",
           "remind_after_ts": "t2", "acked_ts": "t3", "consecutive_failures": 4294967295,
           "recovered_aborts": 2, "last_failure_ts": "t4", "last_failure_reason": "remote-404",
           "next_retry_after_ts": "t5"}})",
       full},
      {"state only", R"({"sync": {"state": "enabled"}})", with_state(SyncState::Enabled)},
      {"remind-later", R"({"sync": {"state": "remind-later"}})", with_state(SyncState::RemindLater)},
      {"null text is none",
       R"({"sync": {"state": "failing", "remote_url": null, "consecutive_failures": 3}})", no_remote},
      {"unknown members ignored",
       R"({"other": {"state": 5}, "sync": {"state": "enabled", "colour": [1]}, "more": null})",
       with_state(SyncState::Enabled)},
      {"state case matters", R"({"sync": {"state": "Enabled"}})", unset},
      {"null state", R"({"sync": {"state": null}})", unset},
      {"negative counter", R"({"sync": {"state": "failing", "consecutive_failures": -1}})", unset},
      {"fractional counter", R"({"sync": {"state": "enabled", "recovered_aborts": 1.5}})", unset},
      {"counter too large", R"({"sync": {"state": "enabled", "recovered_aborts": 4294967296}})", unset},
      {"null counter", R"({"sync": {"state": "enabled", "recovered_aborts": null}})", unset},
      {"text of wrong type", R"({"sync": {"state": "enabled", "acked_ts": 1}})", unset},
      {"duplicate member", R"({"sync": {"state": "enabled", "state": "declined"}})", unset},
      {"duplicate sync", R"({"sync": {"state": "enabled"}, "sync": {"state": "enabled"}})", unset},
      {"sync not an object", R"({"sync": "enabled"})", unset},
      {"top level not an object", R"([{"sync": {"state": "enabled"}}])", unset},
      {"not JSON", R"({"sync": {"state": "enabled"})", unset},
      {"not UTF-8", "{\"sync\": {\"state\": \"enabled\", \"acked_ts\": \"\xff\"}}", unset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the previous case's file, so "no file" runs without even a home directory.
    stdfs::remove_all(home());
    if (c.file) {
      stdfs::create_directories(home());
      write_file(home() / "settings.json", *c.file);
    }
    const auto loaded = load_sync_settings(zet());
    // A file that cannot be used is not reported as an error; the caller simply receives the
    // defaults.
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, c.expected);
  }
}

}  // namespace
}  // namespace lumo
