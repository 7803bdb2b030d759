#pragma once

// A TCP listener on a loopback address, for agents that take messages
// directly and for the page of `lumo web`. Only 127.0.0.1 or ::1 is ever
// bound, so nothing outside this machine can connect.

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/error.hpp"
#include "common/platform/net.hpp"

namespace lumo::platform {

class Listener {
 public:
  // Listens on 127.0.0.1 at a port the system picks. The socket is not
  // inherited by programs started later.
  static Result<Listener> bind_loopback();

  // Listens on the loopback address of `family` (127.0.0.1, or ::1 for IPv6
  // only) at `port`, 0 for one the system picks. Another listener on the
  // same address and port is refused, never shared.
  static Result<Listener> bind_loopback(SocketAddress::Family family, std::uint16_t port);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The address peers connect to, e.g. 127.0.0.1:40123.
  const SocketAddress& address() const { return address_; }

  // The next connection, or none when none came within `wait`. An interrupted
  // wait returns none early, so callers can look at their stop request. The
  // connection resets when it is closed, or when this process dies, until
  // the taker calls `end_in_order`: a peer never takes a close for an answer
  // that the taker did not give.
  Result<std::optional<Connection>> accept(std::chrono::milliseconds wait);

 private:
  Listener(std::intptr_t handle, SocketAddress address) : handle_(handle), address_(address) {}

  std::intptr_t handle_ = -1;
  SocketAddress address_;
};

}  // namespace lumo::platform
