#include <cerrno>
#include <csignal>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <sched.h>
#include <sys/types.h>
#include <time.h>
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

// The moment the system booted on the wall clock, to the microsecond: the
// wall clock now less the time since boot now. (/proc/stat's "btime" is kept
// in whole seconds, which would put a start time up to a second early.)
std::optional<std::chrono::system_clock::time_point> boot_time() {
  timespec wall{};
  timespec since_boot{};
  if (::clock_gettime(CLOCK_REALTIME, &wall) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) {
    return std::nullopt;
  }
  const auto to_duration = [](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(to_duration(wall) - to_duration(since_boot)));
}

// Field 22 of /proc/PID/stat: clock ticks from boot to the process's start.
std::optional<unsigned long long> start_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int index = 3; index < 22; ++index) {
    if (!(fields >> field)) return std::nullopt;
  }
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  return ticks;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> process_started_at(std::uint32_t pid) {
  const pid_t p = to_pid(pid);
  if (p <= 0) return std::nullopt;
  const auto ticks = start_ticks(p);
  const auto boot = boot_time();
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (!ticks || !boot || per_second <= 0) return std::nullopt;
  // Ticks count whole clock ticks since boot: the start reads up to one tick early.
  const auto since_boot = std::chrono::microseconds(*ticks * 1'000'000 / static_cast<unsigned long long>(per_second));
  return *boot + since_boot;
}

std::chrono::microseconds process_start_precision() {
  const long per_second = ::sysconf(_SC_CLK_TCK);
  return std::chrono::microseconds(per_second > 0 ? 1'000'000 / per_second : 10'000);
}

std::chrono::microseconds file_time_lag() { return std::chrono::milliseconds(10); }

bool request_exit(std::uint32_t pid) {
  const pid_t p = to_pid(pid);
  return p > 0 && ::kill(p, SIGTERM) == 0;
}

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

unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1u;
  }
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1u;
}

}  // namespace lumo::platform
