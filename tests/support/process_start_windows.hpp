#pragma once

// For the Windows halves of the test helpers only.

#include <windows.h>

#include <iostream>

namespace lumo::testing_support {

// Calls `create` (a CreateProcessW) once more, up to three times in all, while
// it fails with ERROR_INTERNAL_ERROR: under wine a new process now and then
// dies in wine's own start-up, before any of its code ran. A program that
// never started did nothing, so starting it again hides no fault of it.
template <class Create>
BOOL create_process(Create create) {
  constexpr int kTries = 3;
  for (int tried = 1;; ++tried) {
    const BOOL created = create();
    if (created || ::GetLastError() != ERROR_INTERNAL_ERROR || tried == kTries) return created;
    std::cerr << "[create_process] a program did not start (Internal error); starting it again\n";
  }
}

}  // namespace lumo::testing_support
