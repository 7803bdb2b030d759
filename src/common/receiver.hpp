#pragma once

// The receiving end of direct delivery for one perch, while a process waits
// for its messages: a loopback listener registered under the perch's id,
// and the reader's side of the perch's spool. A process has one receiver
// per perch, however many of its parts wait for that perch's mail (a
// following inbox, a ring, the tool server's calls, a web view): the first
// to open it starts it, the others share it, and it ends with the last.
//
// Each connection carries one frame. Connections are served on threads of
// their own, each read within its own deadline, so a peer that stalls, or a
// reader held by a slow terminal, never holds the others. The message is
// stored in the perch's own spool and only then is the connection ended in
// order, which is the sender's confirmation; until then the connection
// resets if it is closed or this process dies. A frame that cannot be read
// whole or stored, whose sender gave up meanwhile, or that breaks the rules
// for senders and bodies, is refused, so the sender queues the message
// itself. Messages therefore always reach the readers through the spool,
// whichever way they came.
//
// Who gets a message: a waiter that expects a reply (a ring) takes that
// reply, whoever looks first; every other reader (an inbox, a hook, a
// notice of new mail) gets only what no waiting ring asked for.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/deadline.hpp"
#include "common/error.hpp"
#include "common/lumery.hpp"
#include "common/perch.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/unread.hpp"
#include "common/util/fs.hpp"

namespace lumo {

class Receiver {
 public:
  // A sentence about connections refused as another user's, for the waiter
  // that hears it (from the thread that calls `wait`).
  using Notice = std::function<void(const std::string&)>;

  // The process's receiver for the perch, started when no part of the
  // process has it open: it listens and registers (id, address, this
  // process's pid, start time), replacing any entry of the id, and starts
  // serving connections. When no listener can be made, it still watches the
  // spool and `reachable` is false. Only a process of this user may hand
  // over a message: a connection from another user's process is reset.
  static std::shared_ptr<Receiver> open(const Home& home, const Perch& perch);

  // (When the last holder lets go.) Removes the registry entry if it is
  // still this receiver's, stops serving (connections not yet answered are
  // reset), and gives an entry it replaced back to its listener when that
  // process still runs.
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  const Perch& perch() const { return perch_; }
  bool reachable() const { return address_.has_value(); }
  const std::optional<std::string>& address() const { return address_; }

  // Takes the waiting messages the filter selects, except replies a waiting
  // ring expects, hands them to `show` and marks them delivered when it
  // succeeds (as take_unread does). Answers how many were shown.
  Result<std::size_t> take(const ShowMessages& show, const ClaimFilter& filter = {},
                           const Deadline& deadline = Deadline::none());

  // The same for a reader that may show a message in part.
  Result<std::size_t> take_in_parts(const ShowInParts& show, const Deadline& deadline = Deadline::none());

  // The waiting messages, oldest first, except replies a waiting ring
  // expects; nothing is marked delivered.
  Result<std::vector<SpoolMessage>> peek(const Deadline& deadline = Deadline::none());

  struct Intake;  // what the serving threads share with the readers
  struct Expected;

  // One part of the process that waits for the perch's mail: its own view
  // of what it has been told of, and, for a ring, the reply it expects.
  class Waiter {
   public:
    explicit Waiter(std::shared_ptr<Receiver> receiver, Notice notice = {});
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    Receiver& receiver() { return *receiver_; }

    // Waits until `until`, a stop request, or a moment when the spool may
    // hold new messages for this waiter: a frame was stored since its last
    // call, its expected reply was set aside, the `.has-messages` marker is
    // there (when `heed_marker`), or a second has passed (for writers that
    // leave no marker). True unless it ended on `until` or a stop request.
    // It answers within a tenth of a second of either, whatever peers do.
    // `stop` is a stop request of the caller's own, beside the process's.
    bool wait(std::chrono::steady_clock::time_point until, bool heed_marker = true, std::stop_token stop = {});

    // From now on the first message from `from_id` stored after `after_id`
    // is this waiter's: no other reader of the process takes it.
    void expect_reply(std::string from_id, std::int64_t after_id);

    // The expected reply, when it came: handed to `show` and marked
    // delivered when that succeeds (else it waits again, for any reader).
    // Answers how many were shown (0 or 1).
    Result<std::size_t> take_reply(const ShowMessages& show, const Deadline& deadline = Deadline::none());

   private:
    std::shared_ptr<Receiver> receiver_;
    Notice notice_;
    std::uint64_t seen_;     // stored frames and set-aside replies this waiter was told of
    std::uint64_t refused_;  // refused strangers `notice_` has heard of
    std::shared_ptr<Expected> expected_;
  };

 private:
  Receiver(const Home& home, Perch perch);
  void start_listening(const Home& home);
  // Sets aside, as claimed by this process, each expected reply that came.
  // Called with `reader_lock_` held.
  void set_aside_replies(const Deadline& deadline);
  void forget(const std::shared_ptr<Expected>& expected);
  void tell_waiters();

  Perch perch_;
  fs::Path lumery_;
  std::shared_ptr<Intake> intake_;

  std::mutex reader_lock_;  // one thread at a time on the readers' spool connection
  Spool reader_;
  std::vector<std::shared_ptr<Expected>> expected_;  // guarded by reader_lock_

  std::optional<std::string> address_;
  std::optional<Registration> entry_;     // ours, while registered
  std::optional<Registration> replaced_;  // the entry ours replaced
  std::jthread server_;
};

}  // namespace lumo
