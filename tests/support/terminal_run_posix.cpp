/*
 * Forks the lumo binary with its standard streams rewired and returns its exit status and output
 * as a Ran. Both entry points build argv before forking, redirect descriptors in the child, then
 * drain the output before reaping, so a child with much to print cannot block on a full buffer
 * while the parent waits. A child that fails to open its streams or to exec exits with 127, which
 * comes back as an ordinary status, not as nullopt.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/terminal_run.hpp"

namespace lumo::testing_support {
namespace {

// Limits each wait for more output, not the whole run: the count starts again after every chunk.
constexpr int kReadTimeoutMs = 20000;

// The pointers borrow from `args`, which must outlive the result; the closing null is what execv
// stops at.
std::vector<char*> argv_of(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(LUMO_BINARY)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Everything readable from `fd` until end of stream, an error (a terminal
// whose last user closed it reads as EIO) or the timeout.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, kReadTimeoutMs) <= 0) break;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// Gives -1 for a child ended by a signal, so exit codes 0 to 255 stay distinct from it.
int wait_status(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::optional<Ran> run_lumo_on_terminal(const std::vector<std::string>& args, const std::string& typed) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return std::nullopt;
  const std::string name = ::ptsname(master);
  auto argv = argv_of(args);
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::setsid();
    const int slave = ::open(name.c_str(), O_RDWR);
    if (slave < 0) ::_exit(127);
    for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  const std::string keys = typed + "\x04";  // end of file at the start of a line
  (void)!::write(master, keys.data(), keys.size());
  std::string out = read_all(master);
  ::close(master);
  std::erase(out, '\r');
  return Ran{wait_status(pid), out, ""};
}

std::optional<Ran> run_lumo_writing_to(const std::vector<std::string>& args, const std::string& path) {
  int err_pipe[2];
  if (::pipe(err_pipe) != 0) return std::nullopt;
  auto argv = argv_of(args);
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // Without O_CREAT the path must already exist; a missing one ends the child with 127.
    const int out = ::open(path.c_str(), O_WRONLY);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err_pipe[1], 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  std::string err = read_all(err_pipe[0]);
  ::close(err_pipe[0]);
  return Ran{wait_status(pid), "", err};
}

}  // namespace lumo::testing_support
