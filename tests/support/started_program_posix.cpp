// Starting, killing and confining programs for the reliability tests (OS calls
// of the tests only).

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "support/started_program.hpp"

namespace lumo::testing_support {
namespace {

constexpr int kNoNamespace = 100;

Ended ended_from(int status) {
  Ended e;
  if (WIFEXITED(status)) {
    e.exited = true;
    e.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    e.killed = true;
  }
  return e;
}

Ended wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {};
  }
  return ended_from(status);
}

// In a forked child: sets up the descriptors and runs the program; never returns.
[[noreturn]] void exec_program(const std::string& program, const std::vector<std::string>& args,
                               const std::string& out_path, const std::string& err_path,
                               const std::string& in_path = "/dev/null") {
  const int in = ::open(in_path.c_str(), O_RDONLY);
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0 || err < 0) ::_exit(127);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

// The first process of the new namespace: starts the bystander and the
// program, waits for the program, and reports both in its exit status.
[[noreturn]] void namespace_init(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& out_path, const std::string& err_path) {
  const pid_t bystander = ::fork();
  if (bystander == 0) {
    ::setpgid(0, 0);
    for (;;) ::pause();
  }
  if (bystander < 0) ::_exit(kNoNamespace + 1);
  ::setpgid(bystander, bystander);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, bystander);
    exec_program(program, args, out_path, err_path);
  }
  if (child > 0) ::setpgid(child, bystander);
  const Ended ended = child > 0 ? wait_for(child) : Ended{};
  // A signal the program sent may still be on its way to the bystander.
  bool alive = true;
  for (int waited = 0; alive && waited < 300; waited += 10) {
    alive = ::waitpid(bystander, nullptr, WNOHANG) == 0;
    if (alive) sleep_us(10 * 1000);
  }
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
  const int code = (ended.exited ? (ended.status & 15) : 15) | (alive ? 0 : 16) | (ended.killed ? 32 : 0);
  ::_exit(code);
}

}  // namespace

std::optional<Started> Started::start(const std::string& program, const std::vector<std::string>& args,
                                      const std::string& out_path, const std::string& err_path,
                                      const std::string& in_path) {
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::setpgid(0, 0);
    exec_program(program, args, out_path, err_path, in_path);
  }
  ::setpgid(pid, pid);
  return Started(pid);
}

Started::Started(Started&& other) noexcept
    : pid_(other.pid_), process_(other.process_), killed_(other.killed_), reaped_(other.reaped_), ended_(other.ended_) {
  other.reaped_ = true;
}

Started::~Started() {
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait();
}

bool Started::kill_now() {
  if (reaped_ || pid_ <= 0) return false;
  // A child that has exited but is not reaped still holds its pid, so the
  // signal can only reach this program.
  siginfo_t info{};
  const bool running =
      ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  ::kill(pid_, SIGKILL);
  return running;
}

void Started::terminate() {
  if (!reaped_ && pid_ > 0) ::kill(pid_, SIGTERM);
}

std::optional<Ended> Started::wait_within(int limit_ms) {
  for (int waited = 0; !reaped_ && pid_ > 0; waited += 20) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      ended_ = ended_from(status);
      reaped_ = true;
      break;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (waited >= limit_ms) return std::nullopt;
    sleep_us(20000);
  }
  return ended_;
}

Ended Started::wait() {
  if (!reaped_ && pid_ > 0) {
    ended_ = wait_for(pid_);
    reaped_ = true;
  }
  return ended_;
}

std::optional<ConfinedRun> run_confined(const std::string& program, const std::vector<std::string>& args,
                                        const std::string& out_path, const std::string& err_path) {
  const pid_t outer = ::fork();
  if (outer < 0) return std::nullopt;
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(kNoNamespace);
    const pid_t init = ::fork();
    if (init == 0) namespace_init(program, args, out_path, err_path);
    if (init < 0) ::_exit(kNoNamespace + 1);
    const Ended e = wait_for(init);
    ::_exit(e.exited ? e.status : kNoNamespace + 2);
  }
  const Ended e = wait_for(outer);
  if (!e.exited || e.status >= kNoNamespace) return std::nullopt;
  ConfinedRun run;
  run.bystander_alive = (e.status & 16) == 0;
  run.program.killed = (e.status & 32) != 0;
  run.program.exited = !run.program.killed && (e.status & 15) != 15;
  run.program.status = run.program.exited ? (e.status & 15) : -1;
  return run;
}

void sleep_us(long us) {
  timespec t{us / 1000000, (us % 1000000) * 1000L};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

bool make_fifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

bool early_kills_leave_console_hosts() { return false; }

}  // namespace lumo::testing_support
