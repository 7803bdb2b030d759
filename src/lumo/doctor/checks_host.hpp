#pragma once

// The doctor's check of the agent host integration: where lumo's hooks are
// installed, whether the host can start the program they name, and whether
// this shell sees the session's env file.

#include "lumo/doctor/check_record.hpp"

namespace lumo {

// One "host hooks" record; `fix` is ignored. Warns, naming what to run, when
// no settings file has lumo's hooks or an entry names a program the host
// cannot start (a missing file, or a bare name the host would look up
// without the user's PATH).
CheckRecords check_host_hooks(const Home& home, bool fix);

}  // namespace lumo
