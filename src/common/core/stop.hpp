#pragma once

// Ending agents and clearing their perches.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/lumery.hpp"
#include "common/outcomes.hpp"
#include "common/util/fs.hpp"

namespace lumo {

inline constexpr std::string_view kStopUsageError = "stop requires an ID or --all";

// With `all`, every perch; otherwise the one named by `id`; neither is the
// usage error. Other errors are the unrecoverable errors of the home layout.
Result<StopOutcome> stop(const Home& home, std::optional<std::string_view> id, bool all);

// Terminates the recorded process of the flat perch `id`, forgets its session
// and clears or removes the perch. Always names `id` in the outcome.
Result<StopOutcome> stop_one(const Home& home, std::string_view id);

// Two kill passes over fresh listings, the second at least 500 ms after the
// first began (an agent whose perch appears meanwhile is ended too), then the
// session cache is deleted and every perch cleared or removed.
Result<StopOutcome> stop_all(const Home& home);

// Removes the marker files and the inbox's `msg` files; everything else stays.
void clear_perch_files(const fs::Path& perch_dir);

// Drops the session cache lines that end with a tab and `id`.
Result<void> forget_session(const Home& home, std::string_view id);

// The session cache text without the lines of `id`, every kept line ending in "\n".
std::string without_session_lines(std::string_view cache, std::string_view id);

}  // namespace lumo
