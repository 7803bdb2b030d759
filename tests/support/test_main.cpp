// The main of the test programs: the tests, or one worker (run_together.hpp).

#include <gtest/gtest.h>

#include <string_view>

#include "support/run_together.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--lumo-worker") return lumo::testing_support::worker_main(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
