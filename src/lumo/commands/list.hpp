#pragma once

// Which perches exist, which are online, and how many messages wait for each.

#include "common/error.hpp"
#include "common/lumery.hpp"
#include "common/outcomes.hpp"
#include "common/util/fs.hpp"

namespace lumo {

struct ListOptions {
  bool online_only = false;
  bool live_only = false;
  bool include_avels = false;
};

// Never fails on what it finds; the error half carries only the unrecoverable
// errors of the home layout.
Result<ListOutcome> list(const Home& home, const ListOptions& options);

}  // namespace lumo
