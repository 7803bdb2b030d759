#pragma once

// When the page's view may be out of date: a change in the lumery or in a
// perch directory it follows (a perch joined or left, a message was stored,
// read or acknowledged). A change says only that something may differ; the
// server looks for itself. Without change notification, every wait lasts
// until its deadline and the server looks then.

#include <chrono>
#include <optional>
#include <set>
#include <stop_token>

#include "common/lumery.hpp"
#include "common/platform/watch.hpp"
#include "common/util/fs.hpp"

namespace lumo::web {

class HomeWatch {
 public:
  explicit HomeWatch(const Home& home);

  // Changes in `dir` (a perch directory, or its `nested` directory) wake
  // the waits from now on; a directory already followed, or gone, is skipped.
  void follow(const fs::Path& dir);

  // Until a change, `until` or a stop request; true on a change.
  bool wait(std::chrono::steady_clock::time_point until, const std::stop_token& stop);

 private:
  std::optional<platform::DirectoryWatch> watch_;
  std::set<fs::Path> followed_;
};

}  // namespace lumo::web
