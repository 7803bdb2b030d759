#pragma once

#include <string>
#include <vector>

namespace lumo::platform {

// True when standard output is an interactive terminal.
bool stdout_is_terminal();

// True when standard input, or standard error, is an interactive terminal.
bool stdin_is_terminal();
bool stderr_is_terminal();

// Makes the standard streams carry bytes unchanged, so that output ends its
// lines with a line feed alone on every system.
void use_binary_standard_streams();

// The program's arguments as the system holds them, in UTF-8 where they are
// valid Unicode; text that is not stays invalid, so it can be refused.
std::vector<std::string> command_line_arguments(int argc, char** argv);

}  // namespace lumo::platform
