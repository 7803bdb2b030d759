#pragma once

// Running the built `lumo` with a standard output that takes nothing, as a
// host may give a hook: a full device, or a pipe whose reader is gone.

#include <optional>
#include <string>
#include <vector>

#include "support/lumo_cli.hpp"

namespace lumo::testing_support {

enum class DeadOutput {
  FullDevice,  // /dev/full: every write fails with "no space left"
  ClosedPipe,  // a pipe whose reading end was closed before the program started
};

// `input` on standard input, standard output `output` (with the default
// action for SIGPIPE, as most hosts leave it), standard error collected. The
// status of a program ended by a signal is 128 plus the signal's number, as
// a shell shows it (141 for SIGPIPE). None where this cannot be arranged.
std::optional<Ran> run_lumo_into(DeadOutput output, const std::vector<std::string>& args, const std::string& input);

}  // namespace lumo::testing_support
