#pragma once

// Several real processes doing the same thing at the same moment.

#include <functional>
#include <vector>

namespace lumo::testing_support {

// Forks `count` children, lets them all start `work(index)` at once, and waits
// for every one of them. Each entry is the child's exit status, or -1 when it
// could not be started or did not exit normally.
std::vector<int> run_together(int count, const std::function<int(int index)>& work);

}  // namespace lumo::testing_support
