#pragma once

// TCP for short exchanges on this machine: numeric socket addresses,
// connecting with a time-out, and a connection that writes and reads whole
// buffers within a deadline. Host names are never resolved here.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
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

using Deadline = std::chrono::steady_clock::time_point;

// An open TCP connection, closed when the object goes away. Without a
// deadline a write waits while the peer's receive buffer is full.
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
  // raises a signal. Past `deadline` the write fails with "timed out".
  Result<void> write_all(std::string_view bytes, std::optional<Deadline> deadline = std::nullopt);

  // Reads exactly `size` bytes. The end of the stream before that, a reset,
  // the deadline passing or a stop request through `stop` (looked at every
  // tenth of a second) is an error.
  Result<std::string> read_exact(std::size_t size, Deadline deadline, std::stop_token stop = {});

  // Reads what arrives first, at most `most` bytes: empty at the end of the
  // stream. A reset, the deadline passing or a stop request is an error.
  Result<std::string> read_some(std::size_t most, Deadline deadline, std::stop_token stop = {});

  // True when the peer has reset the connection (it gave up on it); reading
  // nothing and waiting for nothing.
  bool peer_reset();

  // For a connection between two sockets of this machine: whether the
  // process at the other end runs as this process's user (Linux: the owner
  // of the peer's socket in the kernel's TCP tables, IPv4 and IPv6; Windows:
  // the user of the process that owns the peer's end). Nothing when the
  // system cannot say.
  std::optional<bool> peer_is_this_user() const;

  // Ends this side's writing (the peer reads the end of the stream) and keeps
  // the connection open for reading.
  Result<void> shutdown_write();

  // Waits for the peer to close its side in order without sending anything.
  // Bytes from the peer, a reset, or no end of stream by `deadline` are errors.
  Result<void> await_end_of_stream(Deadline deadline);

  // Closes in order: the peer reads the end of the stream. (A connection
  // taken by a Listener resets instead until `end_in_order`.)
  void close();

  // Makes the close, and the end of this process, reset the connection.
  void reset_on_close();

  // Ends the connection in order even when it was set to reset: this side's
  // writing ends (the peer reads the end of the stream), then it closes.
  void end_in_order();

  // Closes with a reset, so that the peer sees a failure and not an orderly end.
  void abort();

 private:
  friend Result<Connection> connect(const SocketAddress&, std::chrono::milliseconds);
  friend class Listener;
  explicit Connection(std::intptr_t handle) : handle_(handle) {}

  std::intptr_t handle_ = -1;  // the system's socket handle, -1 when closed
};

// Connects, giving up when the connection is not established within `timeout`.
// A refused or unreachable address fails at once.
Result<Connection> connect(const SocketAddress& address, std::chrono::milliseconds timeout);

}  // namespace lumo::platform
