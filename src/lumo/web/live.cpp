/*
 * Waits for changes to the home through one directory watch, or merely sleeps until the deadline
 * when that watch could not be opened or has gone.
 */
#include "lumo/web/live.hpp"

#include <condition_variable>
#include <mutex>

namespace lumo::web {

HomeWatch::HomeWatch(const Home& home) {
  if (auto opened = platform::DirectoryWatch::open_tree(home.lumery)) watch_.emplace(std::move(*opened));
}

void HomeWatch::follow(const fs::Path& dir) {
  if (!watch_ || followed_.contains(dir) || !fs::is_directory(dir)) return;
  if (watch_->also_watch(dir)) followed_.insert(dir);
}

bool HomeWatch::wait(std::chrono::steady_clock::time_point until, const std::stop_token& stop) {
  if (watch_ && !watch_->gone()) return watch_->wait(until, stop) == platform::WatchWake::Changed;
  // Nothing notifies this condition variable: only the deadline or a stop request ends the wait.
  std::mutex idle;
  std::unique_lock lock(idle);
  std::condition_variable_any().wait_until(lock, stop, until, [] { return false; });
  return false;
}

}  // namespace lumo::web
