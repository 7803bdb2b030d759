#include "lumo/doctor.hpp"

#include <functional>

#include "lumo/checks_environment.hpp"
#include "lumo/checks_perches.hpp"
#include "lumo/checks_registry.hpp"
#include "lumo/checks_spool.hpp"
#include "lumo/checks_sync.hpp"
#include "lumo/checks_tracked.hpp"

namespace lumo {
namespace {

// One step of the run: appends its records, or reports a layout error.
using Step = std::function<Result<void>(bool fix, std::vector<CheckRecord>& out)>;

Result<void> append(CheckRecords records, std::vector<CheckRecord>& out) {
  if (!records) return std::unexpected(records.error());
  out.insert(out.end(), records->begin(), records->end());
  return {};
}

Result<void> append(Result<CheckRecord> record, std::vector<CheckRecord>& out) {
  if (!record) return std::unexpected(record.error());
  out.push_back(std::move(*record));
  return {};
}

const std::vector<Step>& steps() {
  // The fixed order of the run; a repair made by one step is seen by the later ones.
  static const std::vector<Step> kSteps{
      [](bool, auto& out) { return append(check_zet_layout(), out); },
      [](bool, auto& out) { return append(Result<CheckRecord>(check_env_vars()), out); },
      [](bool fix, auto& out) { return append(check_stale_perches(fix), out); },
      [](bool fix, auto& out) { return append(check_registry(fix), out); },
      [](bool fix, auto& out) { return append(check_pid_files(fix), out); },
      [](bool, auto& out) { return append(check_spool_capacity(), out); },
      [](bool fix, auto& out) { return append(check_tracked(fix), out); },
      [](bool, auto& out) { return append(check_sync(), out); },
      [](bool, auto& out) { return append(check_offline_perches(), out); },
      [](bool fix, auto& out) { return append(check_duplicate_perches(fix), out); },
      [](bool, auto& out) { return append(check_orphan_avels(), out); },
      [](bool, auto& out) { return append(check_orphan_workers(), out); },
  };
  return kSteps;
}

}  // namespace

DoctorOutcome tally(const std::vector<CheckRecord>& records) {
  DoctorOutcome outcome{{}, 0, 0, 0};
  outcome.checks.reserve(records.size());
  for (const CheckRecord& record : records) {
    switch (record.status) {
      case CheckStatus::Pass: ++outcome.pass_count; break;
      case CheckStatus::Warn: ++outcome.warn_count; break;
      case CheckStatus::Fail: ++outcome.fail_count; break;
    }
    outcome.checks.push_back({record.name, std::string(check_status_text(record.status)), record.message});
  }
  return outcome;
}

Result<DoctorOutcome> doctor(bool fix) {
  std::vector<CheckRecord> records;
  for (const Step& step : steps()) {
    if (auto ran = step(fix, records); !ran) return std::unexpected(ran.error());
  }
  return tally(records);
}

}  // namespace lumo
