#pragma once

// Helpers for comparing doctor check records in tests.

#include <algorithm>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "lumo/doctor/check_record.hpp"

namespace lumo {

namespace testing_support {

inline CheckRecord pass_record(std::string name, std::string message) {
  return {std::move(name), CheckStatus::Pass, std::move(message)};
}

inline CheckRecord warn_record(std::string name, std::string message) {
  return {std::move(name), CheckStatus::Warn, std::move(message)};
}

// The one record of a check that finds exactly one thing; an error when it
// failed or gave some other number of records.
inline Result<CheckRecord> only_record(const CheckRecords& records) {
  TRY(records);
  if (records->size() != 1) return fail(std::to_string(records->size()) + " records instead of one");
  return records->front();
}

// Records in a fixed order, for checks whose order follows the directory listing.
inline std::vector<CheckRecord> sorted(std::vector<CheckRecord> records) {
  std::ranges::sort(records, [](const CheckRecord& a, const CheckRecord& b) {
    return std::tie(a.name, a.message, a.status) < std::tie(b.name, b.message, b.status);
  });
  return records;
}

}  // namespace testing_support
}  // namespace lumo
