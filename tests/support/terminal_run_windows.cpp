#include "support/terminal_run.hpp"

namespace lumo::testing_support {

// Consoles cannot be made on demand for a child here, and there is no full device.
std::optional<Ran> run_lumo_on_terminal(const std::vector<std::string>&, const std::string&) { return std::nullopt; }

std::optional<Ran> run_lumo_writing_to(const std::vector<std::string>&, const std::string&) { return std::nullopt; }

}  // namespace lumo::testing_support
