#pragma once

// The `lumo` command line: send, list, stop and doctor for people and scripts.
//
// Exit status: 0 on success; 1 when send answers no_perch or empty_message,
// when the doctor has a fail row, or when a command returns an error (its
// message on standard error after "lumo: ", nothing on standard output);
// 2 for a usage error.

#include <iosfwd>

namespace lumo {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

int run_cli(int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace lumo
