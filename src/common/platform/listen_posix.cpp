#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "common/platform/listen.hpp"

namespace lumo::platform {
namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }

}  // namespace

Result<Listener> Listener::bind_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("cannot listen: " + errno_text(errno));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof local;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), size) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    const int error = errno;
    ::close(fd);
    return fail("cannot listen on 127.0.0.1: " + errno_text(error));
  }
  SocketAddress address;
  std::memcpy(address.ip.data(), &local.sin_addr, 4);
  address.port = ntohs(local.sin_port);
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
