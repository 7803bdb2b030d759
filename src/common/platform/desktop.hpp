#pragma once

// What the person at this machine has beside a terminal: a user name, and a
// web browser to show a page in.

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace lumo::platform {

// The name this process's user logs in with ("alice"); nothing when the
// system cannot say.
std::optional<std::string> user_name();

// Asks the desktop to show the local file `page` in the user's web browser
// and returns without waiting for it (POSIX: xdg-open, started without a
// shell and reaped when it ends; Windows: the shell's "open"). The file's
// name is all that is handed over: whatever it holds stays out of the
// process table. Error: the opener could not be started.
Result<void> open_in_browser(const std::filesystem::path& page);

}  // namespace lumo::platform
