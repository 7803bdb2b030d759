#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#include "common/platform/net.hpp"
#include "common/platform/ip_text.hpp"

namespace lumo::platform {
namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }


socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  if (address.family == SocketAddress::Family::Ipv4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(address.port);
    std::memcpy(&v4->sin_addr, address.ip.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(address.port);
  std::memcpy(&v6->sin6_addr, address.ip.data(), 16);
  return sizeof(sockaddr_in6);
}

int family_of(const SocketAddress& address) {
  return address.family == SocketAddress::Family::Ipv4 ? AF_INET : AF_INET6;
}

// Waits until the pending connect of `fd` is settled or the deadline passes;
// returns 0 when connected, else the errno value (ETIMEDOUT on the deadline).
int await_connect(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (ready == 0) continue;  // the deadline check above ends the wait
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
  }
}

// Waits until `fd` is ready for `events` or the deadline passes (none: no
// limit). 1 when ready, 0 on the deadline, -1 with errno on failure.
int wait_ready(int fd, short events, std::optional<Deadline> deadline) {
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
    }
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 0) return ready < 0 ? -1 : 1;
  }
}

constexpr std::chrono::milliseconds kStopLook{100};

// Reads what is there (at most `size` bytes) once `fd` is readable: the count,
// 0 at the end of the stream; an error on a reset, the deadline or a stop
// request.
Result<std::size_t> read_into(int fd, char* buffer, std::size_t size, Deadline deadline, const std::stop_token& stop) {
  for (;;) {
    if (stop.stop_requested()) return fail("read failed: stopped");
    const Deadline slice =
        stop.stop_possible() ? std::min(deadline, std::chrono::steady_clock::now() + kStopLook) : deadline;
    const int ready = wait_ready(fd, POLLIN, slice);
    if (ready == 0 && slice < deadline) continue;
    if (ready == 0) return fail("read failed: timed out");
    if (ready < 0) return fail("read failed: " + errno_text(errno));
    const ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return fail("read failed: " + errno_text(errno));
  }
}

bool set_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace

bool parse_ip_text(std::string_view host, SocketAddress::Family family, std::array<std::uint8_t, 16>& ip) {
  if (host.find('\0') != std::string_view::npos) return false;
  const std::string text(host);
  const int af = family == SocketAddress::Family::Ipv4 ? AF_INET : AF_INET6;
  return ::inet_pton(af, text.c_str(), ip.data()) == 1;
}

std::string to_text(const SocketAddress& address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family_of(address), address.ip.data(), host, sizeof host) == nullptr) return "?";
  const std::string port = std::to_string(address.port);
  if (address.family == SocketAddress::Family::Ipv4) return std::string(host) + ":" + port;
  return "[" + std::string(host) + "]:" + port;
}

Connection::Connection(Connection&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

Connection::~Connection() { close(); }

bool Connection::is_open() const { return handle_ >= 0; }

Result<void> Connection::write_all(std::string_view bytes, std::optional<Deadline> deadline) {
  if (!is_open()) return fail("write failed: the connection is closed");
  const int fd = static_cast<int>(handle_);
  while (!bytes.empty()) {
    const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail("write failed: " + errno_text(errno));
    const int ready = wait_ready(fd, POLLOUT, deadline);
    if (ready == 0) return fail("write failed: timed out");
    if (ready < 0) return fail("write failed: " + errno_text(errno));
  }
  return {};
}

Result<std::string> Connection::read_exact(std::size_t size, Deadline deadline, std::stop_token stop) {
  if (!is_open()) return fail("read failed: the connection is closed");
  std::string bytes(size, '\0');
  std::size_t filled = 0;
  while (filled < size) {
    auto n = read_into(static_cast<int>(handle_), bytes.data() + filled, size - filled, deadline, stop);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return fail("read failed: the stream ended early");
    filled += *n;
  }
  return bytes;
}

Result<std::string> Connection::read_some(std::size_t most, Deadline deadline, std::stop_token stop) {
  if (!is_open()) return fail("read failed: the connection is closed");
  std::string bytes(most, '\0');
  auto n = read_into(static_cast<int>(handle_), bytes.data(), most, deadline, stop);
  if (!n) return std::unexpected(n.error());
  bytes.resize(*n);
  return bytes;
}

Result<void> Connection::shutdown_write() {
  if (!is_open()) return fail("shutdown failed: the connection is closed");
  if (::shutdown(static_cast<int>(handle_), SHUT_WR) != 0) return fail("shutdown failed: " + errno_text(errno));
  return {};
}

Result<void> Connection::await_end_of_stream(Deadline deadline) {
  if (!is_open()) return fail("read failed: the connection is closed");
  char buffer[1];
  for (;;) {
    auto n = read_into(static_cast<int>(handle_), buffer, sizeof buffer, deadline, {});
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    return fail("the peer answered instead of closing");
  }
}

void Connection::close() {
  if (!is_open()) return;
  ::close(static_cast<int>(std::exchange(handle_, -1)));
}

void Connection::reset_on_close() {
  if (!is_open()) return;
  const linger reset{1, 0};
  ::setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

void Connection::abort() {
  reset_on_close();
  close();
}

void Connection::end_in_order() {
  if (!is_open()) return;
  const linger in_order{0, 0};
  ::setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_LINGER, &in_order, sizeof in_order);
  ::shutdown(static_cast<int>(handle_), SHUT_WR);
  close();
}

bool Connection::peer_reset() {
  if (!is_open()) return false;
  char byte = 0;
  const ssize_t n = ::recv(static_cast<int>(handle_), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == ECONNRESET || errno == EPIPE);
}

// One end of a connection as /proc/net/tcp and /proc/net/tcp6 write it: the
// address as 32-bit values in memory order and the port, in upper-case hex.
std::string tcp_table_end(const sockaddr_storage& end) {
  char text[48];
  if (end.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(end);
    std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(v4.sin_addr.s_addr),
                  static_cast<unsigned>(ntohs(v4.sin_port)));
    return text;
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(end);
  std::uint32_t words[4];
  std::memcpy(words, &v6.sin6_addr, sizeof words);
  std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", static_cast<unsigned>(words[0]),
                static_cast<unsigned>(words[1]), static_cast<unsigned>(words[2]), static_cast<unsigned>(words[3]),
                static_cast<unsigned>(ntohs(v6.sin6_port)));
  return text;
}

std::optional<bool> Connection::peer_is_this_user() const {
  if (!is_open()) return std::nullopt;
  const int fd = static_cast<int>(handle_);
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_size = sizeof local;
  socklen_t peer_size = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 || local.ss_family != peer.ss_family ||
      (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
    return std::nullopt;
  }
  // The peer's socket is the row whose own end is the peer's address and
  // whose far end is ours; the eighth column is its owner.
  const std::string peer_end = tcp_table_end(peer);
  const std::string our_end = tcp_table_end(local);
  std::ifstream table(local.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  std::string line;
  std::getline(table, line);  // the heading
  constexpr std::size_t kMaxRows = 1 << 20;
  for (std::size_t row = 0; row < kMaxRows && std::getline(table, line); ++row) {
    std::istringstream fields(line);
    std::string slot, own, far, state, queues, timer, retransmits;
    unsigned long long uid = 0;
    if (!(fields >> slot >> own >> far >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (own == peer_end && far == our_end) return uid == static_cast<unsigned long long>(::getuid());
  }
  return std::nullopt;
}

Result<Connection> connect(const SocketAddress& address, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string failure = "cannot connect to " + to_text(address) + ": ";
  const int fd = ::socket(family_of(address), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(failure + errno_text(errno));
  Connection connection(fd);  // closes the socket on every early return

  sockaddr_storage storage;
  const socklen_t size = to_sockaddr(address, storage);
  int error = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), size) != 0) {
    error = errno;
    if (error == EINPROGRESS || error == EINTR) error = await_connect(fd, deadline);
  }
  if (error == ETIMEDOUT) return fail(failure + "timed out after " + std::to_string(timeout.count()) + " ms");
  if (error != 0) return fail(failure + errno_text(error));
  if (!set_blocking(fd)) return fail(failure + errno_text(errno));
  return connection;
}

}  // namespace lumo::platform
