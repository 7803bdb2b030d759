#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "support/piped_program.hpp"

namespace lumo::testing_support {
namespace {

using Clock = std::chrono::steady_clock;

class PosixPiped : public PipedProgram {
 public:
  PosixPiped(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  ~PosixPiped() override {
    close_input();
    if (!reaped_) {
      if (!wait(std::chrono::milliseconds(3000))) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
      }
    }
    if (out_ >= 0) ::close(out_);
  }

  bool write(const std::string& text) override {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::optional<std::string> read_line(std::chrono::milliseconds limit) override {
    const auto until = Clock::now() + limit;
    for (;;) {
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      if (ended_) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd fd{out_, POLLIN, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(left));
      if (ready <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        ended_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void close_input() override {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  void close_output() override {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    ended_ = true;
  }

  std::optional<int> wait(std::chrono::milliseconds limit) override {
    if (reaped_) return status_;
    const auto until = Clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
      }
      if (Clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  long pid() const override { return pid_; }

 private:
  pid_t pid_;
  int in_;
  int out_;
  std::string buffer_;
  bool ended_ = false;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace

std::unique_ptr<PipedProgram> PipedProgram::start(const std::vector<std::string>& args, const std::string& err_path) {
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return nullptr;
  }
  std::vector<std::string> words{LUMO_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) ::dup2(err, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (pid < 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return nullptr;
  }
  return std::make_unique<PosixPiped>(pid, to_child[1], from_child[0]);
}

}  // namespace lumo::testing_support
