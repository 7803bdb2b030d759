// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <vector>
#include <cstring>
#include <utility>

#include "common/platform/net.hpp"
#include "common/platform/ip_text.hpp"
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


int to_sockaddr(const SocketAddress& address, sockaddr_storage& storage) {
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

SOCKET to_socket(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

bool set_nonblocking(SOCKET s) {
  u_long mode = 1;
  return ::ioctlsocket(s, FIONBIO, &mode) == 0;
}

// A refused connection is tried again by the system for a second or two;
// ask it to give up at the first refusal. Systems that cannot are left alone.
void refuse_at_once(SOCKET s) {
  TCP_INITIAL_RTO_PARAMETERS rto{TCP_INITIAL_RTO_UNSPECIFIED_RTT, TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS};
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_TCP_INITIAL_RTO, &rto, sizeof rto, nullptr, 0, &returned, nullptr, nullptr);
}

// Waits until the pending connect of `s` is settled or the deadline passes;
// returns 0 when connected, else the Winsock error (WSAETIMEDOUT on the deadline).
int await_connect(SOCKET s, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return WSAETIMEDOUT;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval wait{static_cast<long>(left.count() / 1000000), static_cast<long>(left.count() % 1000000)};
    const int ready = ::select(0, nullptr, &writable, &failed, &wait);
    if (ready == SOCKET_ERROR) return ::WSAGetLastError();
    if (ready == 0) continue;  // the deadline check above ends the wait
    int error = 0;
    int size = sizeof error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) {
      return ::WSAGetLastError();
    }
    if (error == 0 && FD_ISSET(s, &failed)) return WSAECONNREFUSED;
    return error;
  }
}

// Waits until `s` is writable (or readable) or the deadline passes (none: no
// limit). 1 when ready (a failed connection counts: the next call reports
// it), 0 on the deadline, SOCKET_ERROR on failure.
int wait_ready(SOCKET s, bool for_write, std::optional<Deadline> deadline) {
  for (;;) {
    timeval wait{};
    timeval* limit = nullptr;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::microseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      const long long capped = std::min<long long>(left.count(), 60'000'000);
      wait = {static_cast<long>(capped / 1000000), static_cast<long>(capped % 1000000)};
      limit = &wait;
    }
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    const int n = for_write ? ::select(0, nullptr, &ready, &failed, limit) : ::select(0, &ready, nullptr, &failed, limit);
    if (n != 0) return n == SOCKET_ERROR ? SOCKET_ERROR : 1;
  }
}

std::string last_error_text() { return system_message(static_cast<unsigned long>(::WSAGetLastError())); }

constexpr std::chrono::milliseconds kStopLook{100};

// Reads what is there (at most `size` bytes) once `s` is readable: the count,
// 0 at the end of the stream; an error on a reset, the deadline or a stop
// request.
Result<std::size_t> read_into(SOCKET s, char* buffer, std::size_t size, Deadline deadline,
                              const std::stop_token& stop) {
  for (;;) {
    if (stop.stop_requested()) return fail("read failed: stopped");
    const Deadline slice =
        stop.stop_possible() ? std::min(deadline, std::chrono::steady_clock::now() + kStopLook) : deadline;
    const int ready = wait_ready(s, false, slice);
    if (ready == 0 && slice < deadline) continue;
    if (ready == 0) return fail("read failed: timed out");
    if (ready == SOCKET_ERROR) return fail("read failed: " + last_error_text());
    const int n = ::recv(s, buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
    if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
    const int error = ::WSAGetLastError();
    if (error != WSAEWOULDBLOCK && error != WSAEINTR) {
      return fail("read failed: " + system_message(static_cast<unsigned long>(error)));
    }
  }
}

}  // namespace

bool parse_ip_text(std::string_view host, SocketAddress::Family family, std::array<std::uint8_t, 16>& ip) {
  if (host.find('\0') != std::string_view::npos || !winsock_ready()) return false;
  const std::string text(host);
  const int af = family == SocketAddress::Family::Ipv4 ? AF_INET : AF_INET6;
  return ::inet_pton(af, text.c_str(), ip.data()) == 1;
}

std::string to_text(const SocketAddress& address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (!winsock_ready() || ::inet_ntop(family_of(address), address.ip.data(), host, sizeof host) == nullptr) {
    return "?";
  }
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

// The socket stays non-blocking after connect: a blocking send that waits for
// buffer space is not always woken when the peer resets the connection, while
// a wait for writability is.
Result<void> Connection::write_all(std::string_view bytes, std::optional<Deadline> deadline) {
  if (!is_open()) return fail("write failed: the connection is closed");
  const SOCKET s = to_socket(handle_);
  while (!bytes.empty()) {
    const int size = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
    const int written = ::send(s, bytes.data(), size, 0);
    if (written != SOCKET_ERROR) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    const int error = ::WSAGetLastError();
    if (error == WSAEINTR) continue;
    if (error != WSAEWOULDBLOCK) return fail("write failed: " + system_message(static_cast<unsigned long>(error)));
    const int ready = wait_ready(s, true, deadline);
    if (ready == 0) return fail("write failed: timed out");
    if (ready == SOCKET_ERROR) return fail("write failed: " + last_error_text());
  }
  return {};
}

Result<std::string> Connection::read_exact(std::size_t size, Deadline deadline, std::stop_token stop) {
  if (!is_open()) return fail("read failed: the connection is closed");
  std::string bytes(size, '\0');
  std::size_t filled = 0;
  while (filled < size) {
    auto n = read_into(to_socket(handle_), bytes.data() + filled, size - filled, deadline, stop);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return fail("read failed: the stream ended early");
    filled += *n;
  }
  return bytes;
}

Result<std::string> Connection::read_some(std::size_t most, Deadline deadline, std::stop_token stop) {
  if (!is_open()) return fail("read failed: the connection is closed");
  std::string bytes(most, '\0');
  auto n = read_into(to_socket(handle_), bytes.data(), most, deadline, stop);
  if (!n) return std::unexpected(n.error());
  bytes.resize(*n);
  return bytes;
}

Result<void> Connection::shutdown_write() {
  if (!is_open()) return fail("shutdown failed: the connection is closed");
  if (::shutdown(to_socket(handle_), SD_SEND) == SOCKET_ERROR) return fail("shutdown failed: " + last_error_text());
  return {};
}

Result<void> Connection::await_end_of_stream(Deadline deadline) {
  if (!is_open()) return fail("read failed: the connection is closed");
  char buffer[1];
  for (;;) {
    auto n = read_into(to_socket(handle_), buffer, sizeof buffer, deadline, {});
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    return fail("the peer answered instead of closing");
  }
}

void Connection::close() {
  if (!is_open()) return;
  ::closesocket(to_socket(std::exchange(handle_, -1)));
}

void Connection::reset_on_close() {
  if (!is_open()) return;
  const linger reset{1, 0};
  ::setsockopt(to_socket(handle_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
}

void Connection::abort() {
  reset_on_close();
  close();
}

void Connection::end_in_order() {
  if (!is_open()) return;
  const linger in_order{0, 0};
  ::setsockopt(to_socket(handle_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&in_order),
               sizeof in_order);
  ::shutdown(to_socket(handle_), SD_SEND);
  close();
}

bool Connection::peer_reset() {
  if (!is_open()) return false;
  char byte = 0;
  const int n = ::recv(to_socket(handle_), &byte, 1, MSG_PEEK);
  return n == SOCKET_ERROR && ::WSAGetLastError() == WSAECONNRESET;
}

namespace {

// The user of a process, as the bytes of its security identifier.
std::optional<std::vector<unsigned char>> process_user(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  const bool read = size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  ::CloseHandle(token);
  if (!read) return std::nullopt;
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  if (!::IsValidSid(sid)) return std::nullopt;
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + ::GetLengthSid(sid));
}

}  // namespace

namespace {

// The process that owns the peer's end of a connection between `local` and
// `peer` (both of one family), from the system's TCP table of that family.
std::optional<DWORD> peer_owner(const sockaddr_storage& local, const sockaddr_storage& peer) {
  const ULONG family = local.ss_family;
  ULONG size = 0;
  if (::GetExtendedTcpTable(nullptr, &size, FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0) !=
      ERROR_INSUFFICIENT_BUFFER) {
    return std::nullopt;
  }
  std::vector<unsigned char> buffer(size + 4096);
  size = static_cast<ULONG>(buffer.size());
  if (::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0) != NO_ERROR) {
    return std::nullopt;
  }
  if (family == AF_INET) {
    const auto& ours = reinterpret_cast<const sockaddr_in&>(local);
    const auto& theirs = reinterpret_cast<const sockaddr_in&>(peer);
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      // The peer's end: its own address is the peer's, its far end is ours.
      if (row.dwLocalAddr == theirs.sin_addr.s_addr && static_cast<u_short>(row.dwLocalPort) == theirs.sin_port &&
          row.dwRemoteAddr == ours.sin_addr.s_addr && static_cast<u_short>(row.dwRemotePort) == ours.sin_port) {
        return row.dwOwningPid;
      }
    }
    return std::nullopt;
  }
  const auto& ours = reinterpret_cast<const sockaddr_in6&>(local);
  const auto& theirs = reinterpret_cast<const sockaddr_in6&>(peer);
  const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
    if (std::memcmp(row.ucLocalAddr, &theirs.sin6_addr, 16) == 0 &&
        static_cast<u_short>(row.dwLocalPort) == theirs.sin6_port &&
        std::memcmp(row.ucRemoteAddr, &ours.sin6_addr, 16) == 0 &&
        static_cast<u_short>(row.dwRemotePort) == ours.sin6_port) {
      return row.dwOwningPid;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<bool> Connection::peer_is_this_user() const {
  if (!is_open()) return std::nullopt;
  const SOCKET s = to_socket(handle_);
  sockaddr_storage local{};
  sockaddr_storage peer{};
  int local_size = sizeof local;
  int peer_size = sizeof peer;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 || local.ss_family != peer.ss_family ||
      (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
    return std::nullopt;
  }
  const std::optional<DWORD> owner = peer_owner(local, peer);
  if (!owner || *owner == 0) return std::nullopt;
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *owner);
  if (process == nullptr) return std::nullopt;
  const auto theirs = process_user(process);
  ::CloseHandle(process);
  const auto ours = process_user(::GetCurrentProcess());
  if (!theirs || !ours) return std::nullopt;
  return *theirs == *ours;
}

Result<Connection> connect(const SocketAddress& address, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string failure = "cannot connect to " + to_text(address) + ": ";
  if (!winsock_ready()) return fail(failure + "the network layer could not be started");
  // Not inherited: a program started meanwhile must not keep the connection open.
  const SOCKET s = ::WSASocketW(family_of(address), SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail(failure + system_message(static_cast<unsigned long>(::WSAGetLastError())));
  Connection connection(static_cast<std::intptr_t>(s));  // closes the socket on every early return

  refuse_at_once(s);
  if (!set_nonblocking(s)) return fail(failure + system_message(static_cast<unsigned long>(::WSAGetLastError())));
  sockaddr_storage storage;
  const int size = to_sockaddr(address, storage);
  int error = 0;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&storage), size) == SOCKET_ERROR) {
    error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK || error == WSAEINPROGRESS) error = await_connect(s, deadline);
  }
  if (error == WSAETIMEDOUT) return fail(failure + "timed out after " + std::to_string(timeout.count()) + " ms");
  if (error != 0) return fail(failure + system_message(static_cast<unsigned long>(error)));
  return connection;
}

}  // namespace lumo::platform
