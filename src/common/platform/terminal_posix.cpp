#include <unistd.h>

#include "common/platform/terminal.hpp"

namespace lumo::platform {

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }
bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

void use_binary_standard_streams() {}  // streams never translate line ends here

std::vector<std::string> command_line_arguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace lumo::platform
