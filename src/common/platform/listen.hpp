#pragma once

// A TCP listener on the loopback address, for agents that take messages
// directly. Only 127.0.0.1 is ever bound, on a port the system picks, so
// nothing outside this machine can connect.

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
