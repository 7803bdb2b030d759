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

}  // namespace lumo
