/*
 * Reads the `sync` object of the home's settings JSON into SyncSettings, and translates sync
 * states to and from their texts through one table. A load passes the file's text to the parser,
 * which finds the object and reads its members one by one. Reading is all or nothing: the specific
 * errors of the member readers end as an empty optional, which the load turns into default
 * settings.
 */
#include "common/sync_settings.hpp"

#include <array>
#include <utility>

#include "common/lumery.hpp"
#include "common/util/fs.hpp"
#include "common/util/json.hpp"

namespace lumo {
namespace {

// A state without a row here would be written as "unset" and so read back as Unset.
constexpr std::array<std::pair<SyncState, std::string_view>, 5> kStateTexts{{
    {SyncState::Unset, "unset"},
    {SyncState::Enabled, "enabled"},
    {SyncState::Declined, "declined"},
    {SyncState::RemindLater, "remind-later"},
    {SyncState::Failing, "failing"},
}};

// Absent: unset; otherwise exactly one of the state texts.
Result<SyncState> read_state(const json::ObjectReader& reader) {
  auto m = reader.member("state");
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr) return SyncState::Unset;
  // An explicit null is a present member that is not a string, so it fails here instead of
  // counting as unset.
  if (!(*m)->is_string()) return fail("invalid type for `state`");
  if (auto state = parse_sync_state((*m)->get_ref<const std::string&>())) return *state;
  return fail("unknown sync state");
}

// Absent: 0; otherwise an integer within 0..4294967295 (null is invalid).
Result<std::uint32_t> read_counter(const json::ObjectReader& reader, std::string_view key) {
  auto m = reader.member(key);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr) return 0u;
  // 4294967295 is accepted; 4294967296 is refused rather than wrapped to 0.
  if (auto v = json::as_unsigned(**m, UINT32_MAX)) return static_cast<std::uint32_t>(*v);
  return fail("invalid value for `" + std::string(key) + "`");
}

std::optional<SyncSettings> read_sync(const json::ObjectReader& reader) {
  SyncSettings s;
  Error e;  // one bad member discards the record; which one does not matter
  // The chain stops at the first failure, leaving `s` partly filled; it is returned only when
  // every member was taken.
  if (json::take(read_state(reader), s.state, e) &&
      json::take(reader.optional_string("remote_url"), s.remote_url, e) &&
      json::take(reader.optional_string("last_prompted_ts"), s.last_prompted_ts, e) &&
      json::take(reader.optional_string("remind_after_ts"), s.remind_after_ts, e) &&
      json::take(reader.optional_string("acked_ts"), s.acked_ts, e) &&
      json::take(read_counter(reader, "consecutive_failures"), s.consecutive_failures, e) &&
      json::take(read_counter(reader, "recovered_aborts"), s.recovered_aborts, e) &&
      json::take(reader.optional_string("last_failure_ts"), s.last_failure_ts, e) &&
      json::take(reader.optional_string("last_failure_reason"), s.last_failure_reason, e) &&
      json::take(reader.optional_string("next_retry_after_ts"), s.next_retry_after_ts, e)) {
    return s;
  }
  return std::nullopt;
}

std::optional<SyncSettings> read_settings_file(const fs::Path& path) {
  auto text = fs::read_text(path);
  if (!text) return std::nullopt;
  return parse_sync_settings(*text);
}

}  // namespace

std::optional<SyncSettings> parse_sync_settings(std::string_view text) {
  auto doc = json::parse_document(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::ObjectReader top(*doc);
  auto sync = top.member("sync");
  // The order matters: the lookup must have succeeded and found a member before it is
  // dereferenced.
  if (!sync || *sync == nullptr || !(*sync)->is_object()) return std::nullopt;
  return read_sync(json::ObjectReader(**sync));
}

std::string_view sync_state_text(SyncState state) {
  for (const auto& [value, text] : kStateTexts) {
    if (value == state) return text;
  }
  return "unset";
}

// The match is exact, so "Enabled" gives nothing.
std::optional<SyncState> parse_sync_state(std::string_view text) {
  for (const auto& [value, t] : kStateTexts) {
    if (t == text) return value;
  }
  return std::nullopt;
}

Result<SyncSettings> load_sync_settings(const Home& home) {
  // An unreadable file, malformed JSON and one bad member all give the same defaults, and no error
  // reaches the caller.
  return read_settings_file(home.settings_path()).value_or(SyncSettings{});
}

}  // namespace lumo
