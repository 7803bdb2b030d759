#pragma once

// Which perches exist, which are online, and how many messages wait for each.

#include <chrono>
#include <string>
#include <vector>

#include "common/deadline.hpp"
#include "common/error.hpp"
#include "common/lumery.hpp"
#include "common/outcomes.hpp"
#include "common/perch.hpp"
#include "common/util/fs.hpp"

namespace lumo {

struct ListOptions {
  bool online_only = false;
  bool live_only = false;
  bool include_avels = false;
};

// Whether `list` shows a perch it probed, by its state and liveness.
bool is_listed(const PerchProbe& probe, const ListOptions& options);

// The perch directories in list order, each as its path below the lumery.
std::vector<fs::Path::string_type> sorted_perch_dirs(const fs::Path& lumery);

// The key of a perch directory (its path below the lumery) in a SpoolCache.
std::string spool_key(const fs::Path::string_type& below);

// The whole of one list: spools held locked by other writers end it after
// this, not after a busy time-out per spool.
inline constexpr std::chrono::seconds kListLimit{8};

// Never fails on what it finds; the error half carries only the unrecoverable
// errors of the home layout. A spool that cannot be read within `deadline`
// counts as empty.
Result<ListOutcome> list(const Home& home, const ListOptions& options,
                         const Deadline& deadline = Deadline::after(kListLimit));

}  // namespace lumo
