/*
 * Runs the program at LUMO_BINARY once in a forked child whose standard output is /dev/full or a
 * pipe without a reader, and returns its exit code and standard error. Input is queued before the
 * fork, so afterwards the parent has a single stream to drain. It reads standard error until end
 * of file or a timeout, then reaps the child.
 */
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "support/dead_output.hpp"

namespace lumo::testing_support {
namespace {

constexpr int kReadTimeoutMs = 20000;

// Owns one descriptor, so every early return closes what was opened so far; -1 means none.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  read_end.reset(ends[0]);
  write_end.reset(ends[1]);
  return true;
}

}  // namespace

std::optional<Ran> run_lumo_into(DeadOutput output, const std::vector<std::string>& args, const std::string& input) {
  // The whole input fits the pipe, so it is written before the program starts.
  if (input.size() > PIPE_BUF) return std::nullopt;
  Fd in_read, in_write, out, err_read, err_write;
  if (!make_pipe(in_read, in_write) || !make_pipe(err_read, err_write)) return std::nullopt;
  if (::write(in_write.get(), input.data(), input.size()) != static_cast<ssize_t>(input.size())) return std::nullopt;
  // Without this close the program would never see the end of its input.
  in_write.reset();
  if (output == DeadOutput::FullDevice) {
    out.reset(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    if (!out.ok()) return std::nullopt;
  } else {
    Fd reader;
    if (!make_pipe(reader, out)) return std::nullopt;
    // Closed here, before the fork: no process holds the reading end.
  }
  std::vector<char*> argv{const_cast<char*>(LUMO_BINARY)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    // A blocked signal stays blocked across exec, and a blocked SIGPIPE would not end the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The dup2 copies lack the close-on-exec flag, so they outlive exec while the originals do
    // not.
    if (::dup2(in_read.get(), 0) < 0 || ::dup2(out.get(), 1) < 0 || ::dup2(err_write.get(), 2) < 0) ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  in_read.reset();
  out.reset();
  // While the parent held this end, reading standard error would never reach end of file.
  err_write.reset();
  std::string err;
  char buffer[4096];
  for (;;) {
    pollfd ready{err_read.get(), POLLIN, 0};
    // The limit applies to each wait for output, not to the whole run.
    if (::poll(&ready, 1, kReadTimeoutMs) <= 0) {
      ::kill(pid, SIGKILL);  // still running at the limit: ended here, not left behind
      break;
    }
    const ssize_t got = ::read(err_read.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    err.append(buffer, static_cast<std::size_t>(got));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  // A child killed at the limit gives 128 + 9 = 137.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  return Ran{code, "", err};
}

}  // namespace lumo::testing_support
