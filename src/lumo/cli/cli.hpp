#pragma once

// The command line of lumo: a toolkit that knows no command. It parses the
// words, finds the row of the table it is handed, runs its handler, and
// answers `help`, `version` and the manual page from the same table.
//
// Exit status: 0 on success; 1 when send answers no_perch or empty_message,
// when the doctor has a fail row, or when a command returns an error (its
// message on standard error after "lumo: ", nothing on standard output);
// 2 for a usage error.

#include <iosfwd>
#include <vector>

namespace lumo {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

namespace cli {
struct Command;
using Table = std::vector<Command>;
}  // namespace cli

int run_cli(const cli::Table& table, int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace lumo
