#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <utility>

#include "common/platform/spawn.hpp"

extern char** environ;

namespace lumo::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long one wait may last before the child is asked again whether it has
// exited: it may close its output early, or leave it open to a process it started.
constexpr int kSliceWithPipesMs = 50;
constexpr int kSliceWithoutPipesMs = 5;
constexpr std::size_t kChunk = 64 * 1024;
// After the child exited, its output is at most what the pipes hold.
constexpr int kDrainChunks = 16;

std::string system_text(int error) { return std::system_category().message(error); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Both ends of a channel; `parent` is kept by this process, `child` is handed over.
struct Channel {
  Fd parent;
  Fd child;
};

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A pipe the child writes to. Both ends are closed on exec, so that children
// started at the same time by other threads do not keep it open.
std::expected<Channel, int> output_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  Channel c{Fd(fds[0]), Fd(fds[1])};
  if (!set_nonblocking(c.parent.get())) return std::unexpected(errno);
  return c;
}

// The child's standard input when input is given: a socket pair rather than a
// pipe, so that writing after the child stopped reading is an error and never
// a signal that ends this process.
std::expected<Channel, int> input_socket() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::unexpected(errno);
  return Channel{Fd(fds[0]), Fd(fds[1])};
}

struct Child {
  pid_t pid = 0;
  bool reaped = false;
  int status = 0;
};

// Asks once, without blocking, whether the child has exited, and reaps it if so.
// A child that can no longer be waited for is gone and must not be signalled.
std::optional<int> poll_exit(Child& child) {
  for (;;) {
    const pid_t r = ::waitpid(child.pid, &child.status, WNOHANG);
    if (r == child.pid) {
      child.reaped = true;
      return std::nullopt;
    }
    if (r == 0) return std::nullopt;
    if (errno == EINTR) continue;
    if (errno == ECHILD) child.reaped = true;
    return errno;
  }
}

// Kills the child unless it has been reaped already, then reaps it.
void kill_and_reap(Child& child) {
  if (child.reaped) return;
  ::kill(child.pid, SIGKILL);
  while (::waitpid(child.pid, &child.status, 0) < 0 && errno == EINTR) {
  }
  child.reaped = true;
}

class Spawner {
 public:
  explicit Spawner(const RunRequest& request) {
    args_.reserve(request.arguments.size() + 2);
    args_.push_back(const_cast<char*>(request.program.c_str()));
    for (const std::string& a : request.arguments) args_.push_back(const_cast<char*>(a.c_str()));
    args_.push_back(nullptr);
  }

  // Starts the child with the given ends; 0 or the system's error number.
  int start(pid_t& pid, const Fd* in, const Fd& out, const Fd* err) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int e = ::posix_spawn_file_actions_init(&actions)) return e;
    if (int e = ::posix_spawnattr_init(&attr)) {
      ::posix_spawn_file_actions_destroy(&actions);
      return e;
    }
    int e = add_actions(actions, in, out, err);
    if (e == 0) e = reset_signals(attr);
    if (e == 0) e = ::posix_spawnp(&pid, args_[0], &actions, &attr, args_.data(), environ);
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    return e;
  }

 private:
  static int add_actions(posix_spawn_file_actions_t& actions, const Fd* in, const Fd& out, const Fd* err) {
    int e = in ? ::posix_spawn_file_actions_adddup2(&actions, in->get(), STDIN_FILENO)
               : ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (e == 0) e = ::posix_spawn_file_actions_adddup2(&actions, out.get(), STDOUT_FILENO);
    if (e == 0) {
      e = err ? ::posix_spawn_file_actions_adddup2(&actions, err->get(), STDERR_FILENO)
              : ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    return e;
  }

  // The child starts with no blocked signals and the default SIGPIPE action,
  // whatever this thread has set up.
  static int reset_signals(posix_spawnattr_t& attr) {
    sigset_t none;
    sigset_t pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    int e = ::posix_spawnattr_setsigmask(&attr, &none);
    if (e == 0) e = ::posix_spawnattr_setsigdefault(&attr, &pipe);
    if (e == 0) e = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return e;
  }

  std::vector<char*> args_;
};

// Reads up to `chunks` buffers of what is ready on `fd` into `sink`, so that a
// child that never stops writing cannot hold the caller past its deadline.
// Closes `fd` at its end. False on a read error, with `error` set.
bool read_available(Fd& fd, std::string& sink, int& error, int chunks) {
  std::array<char, kChunk> buffer;
  while (chunks > 0) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n > 0) {
      sink.append(buffer.data(), static_cast<std::size_t>(n));
      --chunks;
      continue;
    }
    if (n == 0) {
      fd.close();
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    error = errno;
    return false;
  }
  return true;
}

// Feeds the child's standard input; a failed write only ends the input.
void write_available(Fd& fd, std::string_view input, std::size_t& written) {
  while (written < input.size()) {
    const std::size_t size = std::min(kChunk, input.size() - written);
    const ssize_t n = ::send(fd.get(), input.data() + written, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    break;
  }
  fd.close();
}

// Drives one started child to its end: feeds its input, collects its output,
// and enforces the deadline.
class Session {
 public:
  Session(Child child, Fd in, Fd out, Fd err, const RunRequest& request)
      : child_(child), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)), request_(request) {
    if (request.timeout) deadline_ = Clock::now() + *request.timeout;
  }

  ~Session() { kill_and_reap(child_); }

  std::expected<RunOutput, RunError> run() {
    while (!child_.reaped) {
      if (auto e = poll_exit(child_)) return io_failure(*e);
      if (child_.reaped) break;
      const auto wait_ms = next_wait_ms();
      if (!wait_ms) {
        kill_and_reap(child_);
        output_.timed_out = true;
        return std::move(output_);
      }
      if (auto e = wait_and_transfer(*wait_ms)) return io_failure(*e);
    }
    // The child is gone: what it wrote is in the pipes. Whatever it started
    // may keep them open, so take only what is there now.
    int error = 0;
    if ((out_.open() && !read_available(out_, output_.out, error, kDrainChunks)) ||
        (err_.open() && !read_available(err_, output_.err, error, kDrainChunks))) {
      return io_failure(error);
    }
    output_.exit_code = WIFEXITED(child_.status) ? WEXITSTATUS(child_.status) : -1;
    output_.success = output_.exit_code == 0;
    return std::move(output_);
  }

 private:
  // Milliseconds for the next wait, or none when the deadline has passed.
  std::optional<int> next_wait_ms() const {
    const int slice = out_.open() || err_.open() || in_.open() ? kSliceWithPipesMs : kSliceWithoutPipesMs;
    if (!deadline_) return slice;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    return static_cast<int>(std::min<long long>(slice, left));
  }

  // Waits up to `wait_ms` for any channel to be ready and serves it.
  std::optional<int> wait_and_transfer(int wait_ms) {
    std::array<pollfd, 3> fds{};
    std::size_t count = 0;
    const auto watch = [&](const Fd& fd, short events) {
      if (fd.open()) fds[count++] = pollfd{fd.get(), events, 0};
    };
    watch(out_, POLLIN);
    watch(err_, POLLIN);
    watch(in_, POLLOUT);
    const int ready = ::poll(count ? fds.data() : nullptr, count, wait_ms);
    if (ready < 0) return errno == EINTR ? std::nullopt : std::optional<int>(errno);
    for (std::size_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      int error = 0;
      if (fds[i].fd == out_.get() && !read_available(out_, output_.out, error, 1)) return error;
      if (fds[i].fd == err_.get() && !read_available(err_, output_.err, error, 1)) return error;
      if (fds[i].fd == in_.get()) write_available(in_, *request_.input, written_);
    }
    return std::nullopt;
  }

  std::unexpected<RunError> io_failure(int error) {
    kill_and_reap(child_);
    return std::unexpected(RunError{RunError::Kind::Io, system_text(error)});
  }

  Child child_;
  Fd in_;
  Fd out_;
  Fd err_;
  const RunRequest& request_;
  std::optional<Clock::time_point> deadline_;
  std::size_t written_ = 0;
  RunOutput output_;
};

std::unexpected<RunError> not_started(int error) {
  return std::unexpected(RunError{RunError::Kind::NotStarted, system_text(error)});
}

}  // namespace

std::string replace_process(const std::filesystem::path& path, const std::vector<std::string>& arguments) {
  std::string program = path.string();
  std::vector<std::string> texts{program};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return std::system_category().message(errno);
}

std::expected<RunOutput, RunError> run_program(const RunRequest& request) {
  auto out = output_pipe();
  if (!out) return not_started(out.error());
  std::expected<Channel, int> err = request.capture_stderr ? output_pipe() : Channel{};
  if (!err) return not_started(err.error());
  std::expected<Channel, int> in = request.input ? input_socket() : Channel{};
  if (!in) return not_started(in.error());

  Child child;
  Spawner spawner(request);
  const int e = spawner.start(child.pid, request.input ? &in->child : nullptr, out->child,
                              request.capture_stderr ? &err->child : nullptr);
  if (e != 0) return not_started(e);
  // Only the child may hold the writing ends now, so that its exit ends the output.
  out->child.close();
  err->child.close();
  in->child.close();
  if (in->parent.open() && request.input->empty()) in->parent.close();

  Session session(child, std::move(in->parent), std::move(out->parent), std::move(err->parent), request);
  return session.run();
}

std::optional<std::string> host_name() {
  std::array<char, 256> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
  std::string name(buffer.data());
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace lumo::platform
