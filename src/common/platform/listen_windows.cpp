// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <string>
#include <utility>

#include "common/platform/listen.hpp"
#include "common/platform/wide_windows.hpp"

namespace lumo::platform {
namespace {

// Winsock is started once per process and stays up until the process ends.
bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

std::string last_error_text() { return system_message(static_cast<unsigned long>(::WSAGetLastError())); }

SOCKET to_socket(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

bool set_nonblocking(SOCKET s) {
  u_long mode = 1;
  return ::ioctlsocket(s, FIONBIO, &mode) == 0;
}

}  // namespace

Result<Listener> Listener::bind_loopback() { return bind_loopback(SocketAddress::Family::Ipv4, 0); }

Result<Listener> Listener::bind_loopback(SocketAddress::Family family, std::uint16_t port) {
  const bool v6 = family == SocketAddress::Family::Ipv6;
  const char* shown = v6 ? "[::1]" : "127.0.0.1";
  if (!winsock_ready()) return fail("cannot listen: the network layer could not be started");
  // Not inherited: a program started meanwhile must not keep the port open.
  const SOCKET s = ::WSASocketW(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail("cannot listen: " + last_error_text());
  // Another program must not be able to take over the port while it is ours.
  BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_storage local{};
  int size = 0;
  if (v6) {
    DWORD only = 1;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only), sizeof only);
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
  if (::bind(s, reinterpret_cast<sockaddr*>(&local), size) == SOCKET_ERROR || ::listen(s, 64) == SOCKET_ERROR ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &size) == SOCKET_ERROR || !set_nonblocking(s)) {
    const std::string cause = last_error_text();
    ::closesocket(s);
    return fail(std::string("cannot listen on ") + shown + (port != 0 ? ":" + std::to_string(port) : "") + ": " +
                cause);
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
  return Listener(static_cast<std::intptr_t>(s), address);
}

Listener::Listener(Listener&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), address_(other.address_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::closesocket(to_socket(handle_));
    handle_ = std::exchange(other.handle_, -1);
    address_ = other.address_;
  }
  return *this;
}

Listener::~Listener() {
  if (handle_ >= 0) ::closesocket(to_socket(handle_));
}

Result<std::optional<Connection>> Listener::accept(std::chrono::milliseconds wait) {
  const SOCKET s = to_socket(handle_);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval limit{static_cast<long>(wait.count() / 1000), static_cast<long>((wait.count() % 1000) * 1000)};
  const int ready = ::select(0, &readable, nullptr, nullptr, &limit);
  if (ready == SOCKET_ERROR) {
    if (::WSAGetLastError() == WSAEINTR) return std::optional<Connection>();
    return fail("cannot accept: " + last_error_text());
  }
  if (ready == 0) return std::optional<Connection>();
  const SOCKET client = ::accept(s, nullptr, nullptr);
  if (client == INVALID_SOCKET) {
    const int error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK || error == WSAECONNRESET || error == WSAEINTR) return std::optional<Connection>();
    return fail("cannot accept: " + system_message(static_cast<unsigned long>(error)));
  }
  ::SetHandleInformation(reinterpret_cast<HANDLE>(client), HANDLE_FLAG_INHERIT, 0);
  set_nonblocking(client);
  Connection connection(static_cast<std::intptr_t>(client));
  connection.reset_on_close();
  return std::optional<Connection>(std::move(connection));
}

}  // namespace lumo::platform
