#pragma once

// The doctor: the health checks in their fixed order, one row per finding.

#include "common/error.hpp"
#include "common/outcomes.hpp"
#include "lumo/doctor/check_record.hpp"

namespace lumo {

// Runs every check in order; with `fix`, the checks that can repair do so.
// Findings are rows, never errors; the error half carries only the
// unrecoverable errors of the home layout.
Result<DoctorOutcome> doctor(const Home& home, bool fix);

// Turns the records, in order, into rows and counts.
DoctorOutcome tally(const std::vector<CheckRecord>& records);

}  // namespace lumo
