// Windows has no fork: a copy of the test process cannot be made to run a
// function of the test. Every worker counts as not started; tests that need
// workers skip here (see can_fork in platform_facts.hpp).

#include "support/run_together.hpp"

namespace lumo::testing_support {

std::vector<int> run_together(int count, const std::function<int(int index)>&) {
  return std::vector<int>(static_cast<std::size_t>(count), -1);
}

}  // namespace lumo::testing_support
