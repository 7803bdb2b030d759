#pragma once

// The receiving end of direct delivery for one perch, while `lumo` waits for
// its messages: a loopback listener registered under the perch's id.
//
// Each connection carries one frame. The receiver stores the message in the
// perch's own spool and only then closes the connection in order, which is
// the sender's confirmation; a frame that cannot be read whole or stored is
// refused (a byte back and a reset), so the sender queues the message itself. Messages
// therefore always reach the reader through the spool, whichever way they
// came.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/lumery.hpp"
#include "common/perch.hpp"
#include "common/platform/listen.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/util/fs.hpp"

namespace lumo {

class Receiver {
 public:
  // Listens and registers (id, address, this process's pid, start time),
  // replacing any entry of the id. When no listener can be made, the receiver
  // still watches the spool and `reachable` is false.
  static std::unique_ptr<Receiver> start(const Home& home, const Perch& perch);

  // Removes the registry entry if it is still this receiver's, and gives an
  // entry it replaced back to its listener when that process still runs.
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  bool reachable() const { return listener_.has_value(); }

  // The perch's spool, held open while the receiver runs; the reader takes
  // its messages through it too.
  HeldSpool& spool() { return spool_; }
  std::optional<std::string> address() const;

  // Serves connections until `until`, a stop request, or a moment when the
  // spool may hold new messages: a frame was stored, the `.has-messages`
  // marker is there (when `heed_marker`), or a second has passed (for writers
  // that leave no marker). True unless it ended on `until` or a stop request.
  bool wait(std::chrono::steady_clock::time_point until, bool heed_marker = true);

 private:
  Receiver(fs::Path perch_dir, fs::Path lumery) : spool_(std::move(perch_dir)), lumery_(std::move(lumery)) {}
  // Reads one frame and stores it; true when a message was stored.
  bool serve(platform::Connection& connection);
  // Serves the connections already waiting, up to a bound.
  void serve_waiting();

  HeldSpool spool_;
  fs::Path lumery_;
  std::optional<platform::Listener> listener_;
  std::optional<Registration> entry_;     // ours, while registered
  std::optional<Registration> replaced_;  // the entry ours replaced
};

}  // namespace lumo
