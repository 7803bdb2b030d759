#pragma once

#include <chrono>
#include <string>

namespace lumo {

// `time` in UTC as "YYYY-MM-DDTHH:MM:SSZ", whole seconds.
std::string utc_time_text(std::chrono::system_clock::time_point time);

}  // namespace lumo
