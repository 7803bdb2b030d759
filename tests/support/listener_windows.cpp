// Loopback peers for the delivery tests (OS calls of the tests only). The
// header keeps sockets in int members; Winsock socket values are small handle
// numbers, which fit.

#include <winsock2.h>
#include <ws2tcpip.h>

#include "support/listener.hpp"

namespace lumo::testing_support {
namespace {

bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

SOCKET as_socket(int fd) { return static_cast<SOCKET>(fd); }
int as_int(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }

void close_socket(int fd) {
  if (fd >= 0) ::closesocket(as_socket(fd));
}

// A socket of `type` bound to the loopback address on a port the system picks.
int bound_loopback_socket(bool ipv6, std::uint16_t& port, int type = SOCK_STREAM) {
  if (!winsock_ready()) return -1;
  const SOCKET s = ::WSASocketW(ipv6 ? AF_INET6 : AF_INET, type, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  sockaddr_storage storage{};
  int size = 0;
  if (ipv6) {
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
  if (::bind(s, reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
    ::closesocket(s);
    return -1;
  }
  port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return as_int(s);
}

std::string ipv4_address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

sockaddr_in loopback_v4(std::uint16_t port) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(port);
  return target;
}

// The stop signal: a datagram socket that receives, and one connected to it
// that sends. Windows has no pipes that select() can wait on.
bool make_stop_pair(int (&pair)[2]) {
  std::uint16_t port = 0;
  pair[0] = bound_loopback_socket(false, port, SOCK_DGRAM);
  if (pair[0] < 0) return false;
  const SOCKET sender = ::WSASocketW(AF_INET, SOCK_DGRAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  pair[1] = as_int(sender);
  const sockaddr_in target = loopback_v4(port);
  return sender != INVALID_SOCKET &&
         ::connect(sender, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
}

// Waits until `fd` is readable; false when the stop signal came first.
bool wait_readable(int fd, int stop_fd) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(as_socket(fd), &readable);
  FD_SET(as_socket(stop_fd), &readable);
  if (::select(0, &readable, nullptr, nullptr, nullptr) == SOCKET_ERROR) return false;
  if (FD_ISSET(as_socket(stop_fd), &readable)) return false;
  return FD_ISSET(as_socket(fd), &readable) != 0;
}

// Everything the peer sends until it closes; nothing when told to stop first.
std::optional<std::string> read_until_closed(int fd, int stop_fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    if (!wait_readable(fd, stop_fd)) return std::nullopt;
    const int n = ::recv(as_socket(fd), buffer, sizeof buffer, 0);
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// Up to `size` bytes, fewer when the peer closes first.
std::string read_up_to(int fd, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t filled = 0;
  while (filled < size) {
    const int n = ::recv(as_socket(fd), bytes.data() + filled, static_cast<int>(size - filled), 0);
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

void wait_for_stop(int stop_fd) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(as_socket(stop_fd), &readable);
  ::select(0, &readable, nullptr, nullptr, nullptr);
}

}  // namespace

LoopbackListener::LoopbackListener(Mode mode, bool ipv6) : ipv6_(ipv6), result_(bytes_.get_future().share()) {
  const int fd = bound_loopback_socket(ipv6, port_);
  if (fd < 0) return;
  if (mode == Mode::NeverRead) {
    const int small = 4096;  // inherited by the accepted connection
    ::setsockopt(as_socket(fd), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
  }
  if (::listen(as_socket(fd), 8) != 0 || !make_stop_pair(stop_pipe_)) {
    close_socket(fd);
    return;
  }
  listen_fd_ = fd;
  thread_ = std::thread([this, mode] { serve(mode); });
}

LoopbackListener::~LoopbackListener() {
  if (thread_.joinable()) {
    const char stop = 1;
    ::send(as_socket(stop_pipe_[1]), &stop, 1, 0);
    thread_.join();
  }
  for (const int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]}) close_socket(fd);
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
  const SOCKET client = ::accept(as_socket(listen_fd_), nullptr, nullptr);
  if (client == INVALID_SOCKET) return bytes_.set_value(std::nullopt);
  switch (mode) {
    case Mode::CloseAtOnce:
      bytes_.set_value(std::string());
      break;
    case Mode::NeverRead:
      bytes_.set_value(std::string());
      wait_for_stop(stop_pipe_[0]);
      break;
    case Mode::ResetAfterTen: {
      std::string bytes = read_up_to(as_int(client), 10);
      const linger reset{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
      ::closesocket(client);
      return bytes_.set_value(std::move(bytes));
    }
    case Mode::ReadAllKeepOpen:
      bytes_.set_value(read_until_closed(as_int(client), stop_pipe_[0]));
      wait_for_stop(stop_pipe_[0]);
      break;
    case Mode::ReadAll:
      bytes_.set_value(read_until_closed(as_int(client), stop_pipe_[0]));
      break;
  }
  ::closesocket(client);
}

StalledListener::StalledListener() {
  const int fd = bound_loopback_socket(false, port_);
  if (fd < 0) return;
  listen_fd_ = fd;
  // With a backlog of 0 the queue holds one connection that is never
  // accepted; once it is taken, new attempts get no answer at all.
  if (::listen(as_socket(fd), 0) != 0) return;
  const SOCKET filler = ::WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  filler_fd_ = as_int(filler);
  if (filler == INVALID_SOCKET) return;
  u_long nonblocking = 1;
  ::ioctlsocket(filler, FIONBIO, &nonblocking);
  const sockaddr_in target = loopback_v4(port_);
  if (::connect(filler, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 &&
      ::WSAGetLastError() != WSAEWOULDBLOCK) {
    return;
  }
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(filler, &writable);
  timeval wait{2, 0};
  int error = 0;
  int size = sizeof error;
  ready_ = ::select(0, nullptr, &writable, nullptr, &wait) == 1 &&
           ::getsockopt(filler, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) == 0 &&
           error == 0;
}

StalledListener::~StalledListener() {
  close_socket(filler_fd_);
  close_socket(listen_fd_);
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
