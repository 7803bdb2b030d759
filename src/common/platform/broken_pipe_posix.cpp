#include <csignal>

#include "common/platform/broken_pipe.hpp"

namespace lumo::platform {

void fail_writes_to_closed_pipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace lumo::platform
