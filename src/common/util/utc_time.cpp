#include "common/util/utc_time.hpp"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace lumo {

std::string utc_time_text(std::chrono::system_clock::time_point time) {
  return utc_time_text(std::chrono::floor<std::chrono::seconds>(time));
}

std::string utc_time_text(std::chrono::sys_seconds time) {
  using namespace std::chrono;
  const auto day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(time - day);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
                static_cast<long>(clock.seconds().count()));
  return text;
}

std::chrono::sys_seconds utc_now_seconds() {
  // time() counts seconds since the Unix epoch on every system lumo runs on,
  // in a 64-bit time_t.
  return std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(std::time(nullptr))));
}

}  // namespace lumo
