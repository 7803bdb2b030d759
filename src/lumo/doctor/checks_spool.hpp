#pragma once

// Doctor check over the perch spools: names every spool that holds more
// messages or more body text than its agent should leave waiting.

#include "lumo/doctor/check_record.hpp"

namespace lumo {

// One warn "spool:{id}" per perch whose spool holds more than 100 messages or
// more than 512000 characters of bodies, or a pass "spool capacity" summary.
// Delivered messages count too. A spool that cannot be read is left out; one
// that does not exist yet is created empty by the reading. `fix` is ignored.
CheckRecords check_spool_capacity(const Home& home, bool fix);

}  // namespace lumo
