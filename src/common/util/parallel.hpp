#pragma once

// Work over a range of indices, shared among a few threads.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

#include "common/platform/process.hpp"

namespace lumo {

// Calls `work(i)` once for every i in [0, count): on the calling thread and,
// when there are enough indices to be worth it (`per_thread` each) and the
// process may run on more than two processors, on one more thread per
// further processor, at most eight in all. On one or two processors the
// calling thread does it all: a second thread there buys little time and
// costs processor time (each one's unmapping of a closed spool's index
// interrupts the other; see docs/performance.md). Indices are handed out in
// order as threads free up. `work` must be safe to call concurrently and
// must not throw. A thread that cannot be started leaves its share to the
// others.
template <typename Work>
void for_each_index(std::size_t count, std::size_t per_thread, Work&& work) {
  constexpr std::size_t kMaxThreads = 8;
  const std::size_t usable = platform::usable_processors();
  const std::size_t cores = usable <= 2 ? 1 : usable;
  const std::size_t threads = std::min({cores, kMaxThreads, count / std::max<std::size_t>(per_thread, 1)});
  std::atomic<std::size_t> next{0};
  const auto run = [&] {
    for (std::size_t i = next++; i < count; i = next++) work(i);
  };
  std::vector<std::jthread> helpers;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(run);
    } catch (const std::system_error&) {
      break;
    }
  }
  run();
}

}  // namespace lumo
