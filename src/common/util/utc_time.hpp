#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace lumo {

// `time` in UTC as "YYYY-MM-DDTHH:MM:SSZ", whole seconds.
std::string utc_time_text(std::chrono::system_clock::time_point time);

// The moment a text of that form names; nothing for any other text.
std::optional<std::chrono::system_clock::time_point> parse_utc_time_text(std::string_view text);

// The same for a time in whole seconds, which reaches past the years the
// system clock's nanosecond count holds (1677 to 2262), up to the year
// 32767; years after 9999 take more digits.
std::string utc_time_text(std::chrono::sys_seconds time);

// The system clock now, in whole seconds since the Unix epoch. It is read in
// seconds, never through the nanosecond count of std::chrono::system_clock,
// which wraps round after 2262-04-11 and would read as a time before 1970.
std::chrono::sys_seconds utc_now_seconds();

}  // namespace lumo
