#pragma once

// Running the built `lumo` where its standard streams are not pipes: on a
// pseudo-terminal (to see what a person at a terminal sees), or with standard
// output sent to a given file such as /dev/full.

#include <optional>
#include <string>
#include <vector>

#include "support/lumo_cli.hpp"

namespace lumo::testing_support {

// All three standard streams on one pseudo-terminal; `typed` is typed in and
// then end of file. The output has the terminal's "\r\n" turned back into
// "\n", and `err` stays empty (it shares `out`). None where the system has
// no pseudo-terminals.
std::optional<Ran> run_lumo_on_terminal(const std::vector<std::string>& args, const std::string& typed = "");

// Standard output opened from `path`, standard error collected, standard input
// the null device. None where this cannot be arranged.
std::optional<Ran> run_lumo_writing_to(const std::vector<std::string>& args, const std::string& path);

}  // namespace lumo::testing_support
