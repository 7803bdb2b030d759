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

// /proc/PID/stat reads "pid (name) state ppid ..."; the name may itself hold
// spaces and parentheses, so it ends at the last ')'.
std::optional<ProcessFacts> process_facts(std::uint32_t pid) {
  const pid_t p = to_pid(pid);
  if (p <= 0) return std::nullopt;
  std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return std::nullopt;
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessFacts facts;
  facts.name = line.substr(open + 1, close - open - 1);
  std::size_t pos = close + 2;  // the state letter
  pos = line.find(' ', pos);
  if (pos == std::string::npos) return std::nullopt;
  unsigned long long parent = 0;
  bool digits = false;
  for (++pos; pos < line.size() && line[pos] >= '0' && line[pos] <= '9'; ++pos) {
    parent = parent * 10 + static_cast<unsigned>(line[pos] - '0');
    if (parent > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    digits = true;
  }
  if (!digits) return std::nullopt;
  facts.parent = static_cast<std::uint32_t>(parent);
  return facts;
}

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
