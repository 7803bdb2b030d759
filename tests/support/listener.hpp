#pragma once

// Loopback TCP peers for delivery tests. Everything listens on 127.0.0.1 or
// ::1 only, on a port the system picks.

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace lumo::testing_support {

// Serves exactly one connection on a thread of its own.
class LoopbackListener {
 public:
  enum class Mode {
    ReadAll,          // read everything until the peer closes, then close
    CloseAtOnce,      // accept, then close without reading anything
    NeverRead,        // accept with a small receive buffer, read nothing, hold the connection open
    ResetAfterTen,    // read 10 bytes, then reset the connection
    ReadAllKeepOpen,  // read everything until the peer's end of stream, but never close
  };

  explicit LoopbackListener(Mode mode = Mode::ReadAll, bool ipv6 = false);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  // "127.0.0.1:port" or "[::1]:port".
  std::string address() const;

  // The bytes of the served connection once the peer has closed it (for
  // NeverRead: once it was accepted; for ResetAfterTen: once it was reset),
  // or nothing when that did not happen within `wait`. The connections held
  // open are closed when the listener goes away.
  std::optional<std::string> received(std::chrono::milliseconds wait = std::chrono::seconds(10));

 private:
  void serve(Mode mode);

  bool ipv6_ = false;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::promise<std::optional<std::string>> bytes_;
  std::shared_future<std::optional<std::string>> result_;
  std::thread thread_;
};

// A loopback address whose accept queue is full: connecting to it is never
// answered, so only a time-out ends the attempt.
class StalledListener {
 public:
  StalledListener();
  ~StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;

  bool ready() const { return ready_; }
  std::string address() const;

 private:
  int listen_fd_ = -1;
  int filler_fd_ = -1;
  std::uint16_t port_ = 0;
  bool ready_ = false;
};

// "127.0.0.1:port" for a port bound by a socket that never listens, so
// connecting is refused; the port stays taken until the program exits.
std::string refusing_address();

}  // namespace lumo::testing_support
