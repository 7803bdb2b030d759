// Real child processes for liveness tests (the only OS calls of the tests).

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/scratch_home.hpp"

namespace lumo::testing_support {

void set_env(const char* name, std::optional<std::string> value) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

LiveChild::LiveChild() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  // A failed fork is stored as 0, which kill_and_reap skips; kill with pid 0 would signal the
  // whole process group.
  pid_ = pid > 0 ? static_cast<std::uint32_t>(pid) : 0;
}

LiveChild::~LiveChild() { kill_and_reap(); }

void LiveChild::kill_and_reap() {
  // Once reaped, the number may belong to another process, so it must not be signalled again.
  if (reaped_ || pid_ == 0) return;
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
  ::waitpid(static_cast<pid_t>(pid_), nullptr, 0);
  reaped_ = true;
}

bool LiveChild::wait_exited(int timeout_ms) {
  if (reaped_) return true;
  // Checks every 10 ms, the first time at once: a timeout of 20 gives checks at 0, 10 and 20.
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    if (::waitpid(static_cast<pid_t>(pid_), nullptr, WNOHANG) == static_cast<pid_t>(pid_)) {
      reaped_ = true;
      return true;
    }
    ::usleep(10 * 1000);
  }
  return false;
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// Waiting for the child frees its number, so it names no process until the system reuses it.
std::uint32_t reaped_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return static_cast<std::uint32_t>(pid);
}

bool hand_out_next(std::uint32_t pid) {
  if (pid < 2) return false;
  std::ofstream last("/proc/sys/kernel/ns_last_pid");
  // Linux numbers the next process from the last pid plus one: for 500, write 499.
  last << (pid - 1);
  // Flushing makes a refused write show in the stream state returned below.
  last.flush();
  return static_cast<bool>(last);
}

// Children still running or not yet waited for are not counted.
std::optional<double> reaped_children_cpu_seconds() {
  rusage usage{};
  if (::getrusage(RUSAGE_CHILDREN, &usage) != 0) return std::nullopt;
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace lumo::testing_support
