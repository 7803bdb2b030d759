#include <cerrno>
#include <csignal>
#include <fstream>
#include <limits>
#include <string>
#include <sys/types.h>
#include <unistd.h>

#include "common/platform/process.hpp"

namespace lumo::platform {
namespace {

// The pid as a positive pid_t, or 0 when it cannot name one process.
// (4294967295 would become -1, which kill() reads as "every process".)
pid_t to_pid(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return 0;
  return static_cast<pid_t>(pid);
}

// A zombie has exited and waits to be reaped: it no longer runs.
bool is_zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t parent_pid() { return static_cast<std::uint32_t>(::getppid()); }

bool is_pid_alive(std::uint32_t pid) {
  const pid_t p = to_pid(pid);
  if (p <= 0) return false;
  if (::kill(p, 0) != 0 && errno != EPERM) return false;
  return !is_zombie(p);
}

void terminate_process(std::uint32_t pid) {
  const pid_t p = to_pid(pid);
  if (p <= 0) return;
  ::kill(p, SIGKILL);
}

}  // namespace lumo::platform
