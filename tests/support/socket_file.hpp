#pragma once

// A Unix domain socket's file, for tests that plant one where a regular file
// is expected.

#include <string>

namespace lumo::testing_support {

// Binds a socket at `path` and closes it again; the socket file stays. False
// where none can be made (Windows, or a path too long for a socket address).
bool make_socket_file(const std::string& path);

}  // namespace lumo::testing_support
