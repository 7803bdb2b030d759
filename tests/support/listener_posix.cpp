// Loopback peers for the delivery tests (OS calls of the tests only).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/listener.hpp"

namespace lumo::testing_support {
namespace {

// A TCP socket bound to the loopback address on a port the system picks.
int bound_loopback_socket(bool ipv6, std::uint16_t& port) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (ipv6) {
    const int only = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    size = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof *v4;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return fd;
}

std::string ipv4_address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Waits until `fd` is readable; false when the stop pipe fired first.
bool wait_readable(int fd, int stop_fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// Everything the peer sends until it closes; nothing when told to stop first.
std::optional<std::string> read_until_closed(int fd, int stop_fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    if (!wait_readable(fd, stop_fd)) return std::nullopt;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// Up to `size` bytes, fewer when the peer closes first.
std::string read_up_to(int fd, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = ::read(fd, bytes.data() + filled, size - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

void wait_for_stop(int stop_fd) {
  pollfd entry{stop_fd, POLLIN, 0};
  while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

LoopbackListener::LoopbackListener(Mode mode, bool ipv6) : ipv6_(ipv6), result_(bytes_.get_future().share()) {
  const int fd = bound_loopback_socket(ipv6, port_);
  if (fd < 0) return;
  if (mode == Mode::NeverRead) {
    const int small = 4096;  // inherited by the accepted connection
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  if (::listen(fd, 8) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    ::close(fd);
    return;
  }
  listen_fd_ = fd;
  thread_ = std::thread([this, mode] { serve(mode); });
}

LoopbackListener::~LoopbackListener() {
  if (thread_.joinable()) {
    const char stop = 1;
    (void)!::write(stop_pipe_[1], &stop, 1);
    thread_.join();
  }
  for (const int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string LoopbackListener::address() const {
  return ipv6_ ? "[::1]:" + std::to_string(port_) : ipv4_address(port_);
}

std::optional<std::string> LoopbackListener::received(std::chrono::milliseconds wait) {
  if (result_.wait_for(wait) != std::future_status::ready) return std::nullopt;
  return result_.get();
}

void LoopbackListener::serve(Mode mode) {
  if (!wait_readable(listen_fd_, stop_pipe_[0])) return bytes_.set_value(std::nullopt);
  const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return bytes_.set_value(std::nullopt);
  switch (mode) {
    case Mode::CloseAtOnce:
      bytes_.set_value(std::string());
      break;
    case Mode::NeverRead:
      bytes_.set_value(std::string());
      wait_for_stop(stop_pipe_[0]);
      break;
    case Mode::ResetAfterTen: {
      std::string bytes = read_up_to(client, 10);
      const linger reset{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(client);
      return bytes_.set_value(std::move(bytes));
    }
    case Mode::ReadAllKeepOpen:
      bytes_.set_value(read_until_closed(client, stop_pipe_[0]));
      wait_for_stop(stop_pipe_[0]);
      break;
    case Mode::ReadAll:
      bytes_.set_value(read_until_closed(client, stop_pipe_[0]));
      break;
  }
  ::close(client);
}

StalledListener::StalledListener() {
  const int fd = bound_loopback_socket(false, port_);
  if (fd < 0) return;
  listen_fd_ = fd;
  // With a backlog of 0 the queue holds one connection that is never
  // accepted; once it is taken, new attempts get no answer at all.
  if (::listen(fd, 0) != 0) return;
  filler_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (filler_fd_ < 0) return;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(port_);
  if (::connect(filler_fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 &&
      errno != EINPROGRESS) {
    return;
  }
  pollfd entry{filler_fd_, POLLOUT, 0};
  int error = 0;
  socklen_t size = sizeof error;
  ready_ = ::poll(&entry, 1, 2000) == 1 &&
           ::getsockopt(filler_fd_, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

StalledListener::~StalledListener() {
  if (filler_fd_ >= 0) ::close(filler_fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string StalledListener::address() const { return ipv4_address(port_); }

std::string refusing_address() {
  std::uint16_t port = 0;
  // Bound and never listening: connecting is refused, and the port stays
  // taken until the program exits, so no listener of a test running beside
  // this one is given it.
  (void)bound_loopback_socket(false, port);
  return ipv4_address(port);
}

}  // namespace lumo::testing_support
