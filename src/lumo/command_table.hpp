#pragma once

// The commands of lumo, one row each, in the order `lumo help` lists them.
// The command line (lumo/cli/) runs whichever table it is handed; this is the
// one table the program hands it.

#include "lumo/cli/cli_command.hpp"

namespace lumo {

const cli::Table& command_table();

}  // namespace lumo
