#pragma once

// The doctor's tracked directory check: git, the seed, every agent and project
// worktree with the agents' history, and stale worktree records, which the fix
// flag prunes.

#include "lumo/doctor/check_record.hpp"

namespace lumo {

// Records named "tracked" or "tracked:{agent|project}:{name}".
CheckRecords check_tracked(const Home& home, bool fix);

}  // namespace lumo
