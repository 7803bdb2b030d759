#include "support/socket_file.hpp"

namespace lumo::testing_support {

bool make_socket_file(const std::string&) { return false; }

}  // namespace lumo::testing_support
