#pragma once

// The cross-machine sync settings: the `sync` member of the zet home's
// settings.json. This tool only reads them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/lumery.hpp"

namespace lumo {

enum class SyncState { Unset, Enabled, Declined, RemindLater, Failing };

// "unset", "enabled", "declined", "remind-later", "failing".
std::string_view sync_state_text(SyncState state);
std::optional<SyncState> parse_sync_state(std::string_view text);

// Timestamps are texts, kept as stored.
struct SyncSettings {
  SyncState state = SyncState::Unset;
  std::optional<std::string> remote_url;
  std::optional<std::string> last_prompted_ts;
  std::optional<std::string> remind_after_ts;
  std::optional<std::string> acked_ts;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t recovered_aborts = 0;
  std::optional<std::string> last_failure_ts;
  std::optional<std::string> last_failure_reason;
  std::optional<std::string> next_retry_after_ts;

  bool operator==(const SyncSettings&) const = default;
};

// The settings as stored, or the default record (state unset) when the file
// is missing, unreadable, not JSON, has no `sync` object, or any member of it
// is invalid. The error half carries only the unrecoverable error of
// resolving the zet home.
Result<SyncSettings> load_sync_settings(const Home& home);

// The `sync` member of a settings.json text, or none when the text is not a
// JSON object, has no `sync` object, or any member of it is invalid.
std::optional<SyncSettings> parse_sync_settings(std::string_view text);

}  // namespace lumo
