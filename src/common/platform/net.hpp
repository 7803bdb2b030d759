#pragma once

// TCP for short one-way exchanges: numeric socket addresses, connecting with a
// time-out, and a connection that writes whole buffers. Host names are never
// resolved here.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace lumo::platform {

struct SocketAddress {
  enum class Family : std::uint8_t { Ipv4, Ipv6 };
  Family family = Family::Ipv4;
  std::array<std::uint8_t, 16> ip{};  // in network order; IPv4 uses the first four bytes
  std::uint16_t port = 0;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// "a.b.c.d:port" or "[ipv6]:port" with a decimal port of at most 65535.
// Anything else, host names included, does not parse.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// The address in the form parse_socket_address reads.
std::string to_text(const SocketAddress& address);

// True only for 127.0.0.0/8 and ::1. IPv4-mapped IPv6 addresses do not count,
// whatever they map to.
inline bool is_loopback(const SocketAddress& address) {
  if (address.family == SocketAddress::Family::Ipv4) return address.ip[0] == 127;
  constexpr std::array<std::uint8_t, 16> kIpv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address.ip == kIpv6Loopback;
}

// An open TCP connection, closed when the object goes away. Writes have no
// time-out: a write waits while the peer's receive buffer is full.
class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const;

  // Writes every byte, going on after partial writes and interruptions.
  // A peer that has closed or reset the connection gives an error; it never
  // raises a signal.
  Result<void> write_all(std::string_view bytes);

  void close();

 private:
  friend Result<Connection> connect(const SocketAddress&, std::chrono::milliseconds);
  explicit Connection(std::intptr_t handle) : handle_(handle) {}

  std::intptr_t handle_ = -1;  // the system's socket handle, -1 when closed
};

// Connects, giving up when the connection is not established within `timeout`.
// A refused or unreachable address fails at once.
Result<Connection> connect(const SocketAddress& address, std::chrono::milliseconds timeout);

}  // namespace lumo::platform
