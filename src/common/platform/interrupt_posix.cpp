#include <atomic>
#include <csignal>

#include "common/platform/interrupt.hpp"

namespace lumo::platform {
namespace {

// Set in a signal handler and read by every thread: a lock-free atomic is
// safe for both, where a volatile flag is safe only for the thread the signal
// interrupted.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void note_stop(int) { g_stop.store(true); }

}  // namespace

void catch_stop_requests() {
  struct sigaction action{};
  action.sa_handler = note_stop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: a wait in progress returns at once
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

bool stop_requested() { return g_stop.load(); }

}  // namespace lumo::platform
