#pragma once

// Whether an outside program can be started by name from the tests. Tests that
// need one (git, a shell, sleep) skip with a message naming it when it cannot:
//   if (!can_run_program("git")) GTEST_SKIP() << "no git program on the search path";

#include <string>

namespace lumo::testing_support {

// True when `name` is found as a program through the platform's usual program
// search (the directories of PATH; on Windows also the system directories,
// with the .exe extension added).
bool can_run_program(const char* name);

// The file of the test program that is running; empty when it cannot be told.
std::string own_program();

}  // namespace lumo::testing_support
