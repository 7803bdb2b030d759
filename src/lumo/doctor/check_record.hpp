#pragma once

// What every doctor check reports: one record per finding.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/lumery.hpp"

namespace lumo {

enum class CheckStatus { Pass, Warn, Fail };

constexpr std::string_view check_status_text(CheckStatus status) {
  switch (status) {
    case CheckStatus::Pass: return "pass";
    case CheckStatus::Warn: return "warn";
    case CheckStatus::Fail: return "fail";
  }
  return "fail";
}

struct CheckRecord {
  std::string name;
  CheckStatus status;
  std::string message;

  bool operator==(const CheckRecord&) const = default;
};

// {name, status, "message"}: for diagnostics and test reports.
inline std::ostream& operator<<(std::ostream& out, const CheckRecord& record) {
  return out << "{" << record.name << ", " << check_status_text(record.status) << ", \"" << record.message << "\"}";
}

// Checks never fail on their findings; the error half carries only the
// unrecoverable errors of the home layout.
using CheckRecords = Result<std::vector<CheckRecord>>;

// Every doctor check: with `fix`, a check that can repair does so; the others
// ignore it.
using CheckFunction = CheckRecords (*)(const Home& home, bool fix);

// The records of a check that always finds exactly one thing.
inline CheckRecords single_record(Result<CheckRecord> record) {
  TRY(record);
  return std::vector<CheckRecord>{std::move(*record)};
}

}  // namespace lumo
