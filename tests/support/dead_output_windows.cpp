#include "support/dead_output.hpp"

namespace lumo::testing_support {

// There is no full device, and no broken-pipe signal to end a program.
std::optional<Ran> run_lumo_into(DeadOutput, const std::vector<std::string>&, const std::string&) {
  return std::nullopt;
}

}  // namespace lumo::testing_support
