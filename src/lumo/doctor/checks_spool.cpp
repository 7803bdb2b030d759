#include "lumo/doctor/checks_spool.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "common/lumery.hpp"
#include "common/perch.hpp"
#include "common/spool.hpp"

namespace lumo {
namespace {

constexpr std::int64_t kMaxMessages = 100;
constexpr std::int64_t kMaxBodySize = 500 * 1024;

// `size` / 1024 rounded to the nearest whole number, an exact half to the even one.
std::uint64_t kilobytes_rounded(std::uint64_t size) {
  const std::uint64_t whole = size / 1024;
  const std::uint64_t rest = size % 1024;
  const bool up = rest > 512 || (rest == 512 && whole % 2 == 1);
  return up ? whole + 1 : whole;
}

bool over_limits(const SpoolStats& stats) {
  return stats.message_count > kMaxMessages || stats.body_size > kMaxBodySize;
}

CheckRecord spool_warning(std::string_view id, const SpoolStats& stats) {
  const auto size = kilobytes_rounded(static_cast<std::uint64_t>(stats.body_size));
  return CheckRecord{
      "spool:" + std::string(id), CheckStatus::Warn,
      std::to_string(stats.message_count) + " messages, " + std::to_string(size) + "KB -- consider draining"};
}

}  // namespace

CheckRecords check_spool_capacity(const Home& home, bool /*fix*/) {
  std::vector<CheckRecord> records;
  for (const PerchEntry& perch : list_perches(home)) {
    Spool spool(perch.dir);
    const auto stats = spool_stats(spool);
    if (stats && over_limits(*stats)) records.push_back(spool_warning(perch.id, *stats));
  }
  if (records.empty()) records.push_back({"spool capacity", CheckStatus::Pass, "all spools within limits"});
  return records;
}

}  // namespace lumo
