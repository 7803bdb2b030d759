#pragma once

namespace lumo::platform {

// True when standard output is an interactive terminal.
bool stdout_is_terminal();

}  // namespace lumo::platform
