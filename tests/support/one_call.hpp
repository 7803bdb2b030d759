#pragma once

// A spool handle for a single call, as a one-shot caller makes it on the
// spot: `pending_count(once(dir))` opens the spool for that call and closes
// it at the end of the statement, so a test reads and writes the spool the
// way a separate process would.

#include <utility>

#include "common/spool.hpp"

namespace lumo::testing_support {

class OneCallSpool {
 public:
  explicit OneCallSpool(fs::Path perch_dir) : spool_(std::move(perch_dir)) {}
  operator Spool&() { return spool_; }  // NOLINT(google-explicit-constructor): stands for the handle

 private:
  Spool spool_;
};

inline OneCallSpool once(fs::Path perch_dir) { return OneCallSpool(std::move(perch_dir)); }

}  // namespace lumo::testing_support
