/*
 * Turns UTC times into fixed-form text and back, and reads the clock in whole seconds. The
 * system_clock overload drops the fraction and hands over to the sys_seconds one, which does all
 * the formatting. Parsing goes the other way, checking the shape first and the numbers after it.
 */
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
  // floor, unlike a cast, rounds towards the past, so the time of day is never negative: -1 second
  // is day -1 plus 86399 seconds, printed as 1969-12-31T23:59:59Z.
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

std::optional<std::chrono::system_clock::time_point> parse_utc_time_text(std::string_view text) {
  using namespace std::chrono;
  // "YYYY-MM-DDTHH:MM:SSZ": digits everywhere but the five separators.
  constexpr std::string_view kShape = "0000-00-00T00:00:00Z";
  if (text.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == '0' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  // Needs no checks of its own: the loop above has proved that these positions hold digits.
  const auto number = [&](std::size_t at, std::size_t length) {
    int n = 0;
    for (std::size_t i = at; i < at + length; ++i) n = n * 10 + (text[i] - '0');
    return n;
  };
  const year_month_day date{year(number(0, 4)), month(static_cast<unsigned>(number(5, 2))),
                            day(static_cast<unsigned>(number(8, 2)))};
  const int hour = number(11, 2);
  const int minute = number(14, 2);
  const int second = number(17, 2);
  // date.ok() knows the month lengths, so 2023-02-29 is refused while 2024-02-29 passes. A leap
  // second written as :60 is refused too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
}

std::chrono::sys_seconds utc_now_seconds() {
  // time() counts seconds since the Unix epoch on every system lumo runs on,
  // in a 64-bit time_t.
  return std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(std::time(nullptr))));
}

}  // namespace lumo
