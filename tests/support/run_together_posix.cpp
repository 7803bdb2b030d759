// Forked workers for concurrency tests (OS calls of the tests only).

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/run_together.hpp"

namespace lumo::testing_support {
namespace {

// Blocks until the write end of the start pipe is closed by the parent.
void wait_for_start(int fd) {
  char byte;
  while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

int exit_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::vector<int> run_together(int count, const std::function<int(int index)>& work) {
  int start[2];
  if (::pipe2(start, O_CLOEXEC) != 0) return std::vector<int>(static_cast<std::size_t>(count), -1);
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(start[1]);
      wait_for_start(start[0]);
      ::_exit(work(i));
    }
    pids.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);  // releases every child at once
  std::vector<int> statuses;
  for (const pid_t pid : pids) statuses.push_back(pid > 0 ? exit_status(pid) : -1);
  return statuses;
}

}  // namespace lumo::testing_support
