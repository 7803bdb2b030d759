#include "lumo/doctor/doctor.hpp"

#include <array>

#include "lumo/doctor/checks_environment.hpp"
#include "lumo/doctor/checks_host.hpp"
#include "lumo/doctor/checks_link.hpp"
#include "lumo/doctor/checks_perches.hpp"
#include "lumo/doctor/checks_registry.hpp"
#include "lumo/doctor/checks_spool.hpp"
#include "lumo/doctor/checks_sync.hpp"
#include "lumo/doctor/checks_tracked.hpp"

namespace lumo {
namespace {

// The fixed order of the run; a repair made by one check is seen by the later ones.
constexpr std::array kChecks{
    check_zet_layout,
    check_env_vars,
    check_stale_perches,
    check_registry,
    check_pid_files,
    check_spool_capacity,
    check_tracked,
    check_sync,
    check_offline_perches,
    check_duplicate_perches,
    check_orphan_avels,
    check_orphan_workers,
    check_host_hooks,
    check_link,
    check_privacy,  // last, so that the rows before it keep their places
};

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

Result<DoctorOutcome> doctor(const Home& home, bool fix) {
  std::vector<CheckRecord> records;
  for (const CheckFunction check : kChecks) {
    auto found = check(home, fix);
    TRY(found);
    records.insert(records.end(), found->begin(), found->end());
  }
  return tally(records);
}

}  // namespace lumo
