#pragma once

// The doctor's row for the link between homes, present only when the home is
// linked (or its link settings cannot be read).

#include "common/lumery.hpp"
#include "lumo/doctor/check_record.hpp"

namespace lumo {

// "link": pass when the server answers and holds this home's consumer; warn
// when it does not answer, the consumer is not there yet, or mail waits in the
// outbox or on the server; fail when the settings cannot be used. `fix` is ignored.
CheckRecords check_link(const Home& home, bool fix);

}  // namespace lumo
