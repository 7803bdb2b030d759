#include <windows.h>

#include "common/platform/terminal.hpp"

namespace lumo::platform {

// Only a console has a console mode; the null device and pipes do not.
bool stdout_is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

}  // namespace lumo::platform
