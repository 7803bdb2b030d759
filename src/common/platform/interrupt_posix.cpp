#include <csignal>

#include "common/platform/interrupt.hpp"

namespace lumo::platform {
namespace {

volatile std::sig_atomic_t g_stop = 0;

extern "C" void note_stop(int) { g_stop = 1; }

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

bool stop_requested() { return g_stop != 0; }

}  // namespace lumo::platform
