#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "common/platform/listen.hpp"

namespace lumo::platform {
namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }

}  // namespace

Result<Listener> Listener::bind_loopback() { return bind_loopback(SocketAddress::Family::Ipv4, 0); }

Result<Listener> Listener::bind_loopback(SocketAddress::Family family, std::uint16_t port) {
  const bool v6 = family == SocketAddress::Family::Ipv6;
  const char* shown = v6 ? "[::1]" : "127.0.0.1";
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("cannot listen: " + errno_text(errno));
  sockaddr_storage local{};
  socklen_t size = 0;
  if (v6) {
    const int only = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    auto* v6addr = reinterpret_cast<sockaddr_in6*>(&local);
    v6addr->sin6_family = AF_INET6;
    v6addr->sin6_addr = in6addr_loopback;
    v6addr->sin6_port = htons(port);
    size = sizeof(sockaddr_in6);
  } else {
    auto* v4addr = reinterpret_cast<sockaddr_in*>(&local);
    v4addr->sin_family = AF_INET;
    v4addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4addr->sin_port = htons(port);
    size = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), size) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(std::string("cannot listen on ") + shown + (port != 0 ? ":" + std::to_string(port) : "") + ": " +
                errno_text(error));
  }
  SocketAddress address;
  address.family = family;
  if (v6) {
    const auto* v6addr = reinterpret_cast<const sockaddr_in6*>(&local);
    std::memcpy(address.ip.data(), &v6addr->sin6_addr, 16);
    address.port = ntohs(v6addr->sin6_port);
  } else {
    const auto* v4addr = reinterpret_cast<const sockaddr_in*>(&local);
    std::memcpy(address.ip.data(), &v4addr->sin_addr, 4);
    address.port = ntohs(v4addr->sin_port);
  }
  return Listener(fd, address);
}

Listener::Listener(Listener&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), address_(other.address_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    address_ = other.address_;
  }
  return *this;
}

Listener::~Listener() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<std::optional<Connection>> Listener::accept(std::chrono::milliseconds wait) {
  const int fd = static_cast<int>(handle_);
  pollfd entry{fd, POLLIN, 0};
  const int ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
  if (ready < 0 && errno == EINTR) return std::optional<Connection>();
  if (ready < 0) return fail("cannot accept: " + errno_text(errno));
  if (ready == 0) return std::optional<Connection>();
  const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (client < 0) {
    // The peer may have given up between the wake-up and the accept.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) {
      return std::optional<Connection>();
    }
    return fail("cannot accept: " + errno_text(errno));
  }
  Connection connection(client);
  connection.reset_on_close();
  return std::optional<Connection>(std::move(connection));
}

}  // namespace lumo::platform
