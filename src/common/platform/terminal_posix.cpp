#include <unistd.h>

#include "common/platform/terminal.hpp"

namespace lumo::platform {

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace lumo::platform
