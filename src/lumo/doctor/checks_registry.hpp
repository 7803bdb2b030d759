#pragma once

// Doctor check over the agent registry: how many registered agents are really
// there, and, with the fix flag, dropping the entries of dead ones.

#include "lumo/doctor/check_record.hpp"

namespace lumo {

// One "registry" record. An entry is healthy when its pid is alive and its
// address accepts a connection within 200 ms; anything else is stale. Only
// numeric loopback addresses are ever dialled: any other address is stale
// without a connection attempt. Entries that cannot be read (wrong column
// types, NULL, a pid outside 0..4294967295) count nowhere.
//
// The registry is opened only when `.registry` exists, and is read as it is:
// no table is created. With `fix` and at least one stale entry, the entries
// of dead pids are purged; the counts reported are those taken before.
CheckRecords check_registry(const Home& home, bool fix);

}  // namespace lumo
