#pragma once

// Waiting for a perch's mail: the one loop every reader that waits goes
// through (a waiting or following inbox, the tool server's inbox call).
// A look at the waiting messages, and while none is there, a wait on the
// process's receiver for the perch until one comes or the time is up.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>

#include "common/error.hpp"
#include "common/perch.hpp"
#include "common/receiver.hpp"
#include "common/unread.hpp"

namespace lumo {

struct MailWait {
  bool peek = false;                  // look without marking anything delivered
  std::optional<std::int64_t> limit;  // at most this many
  // Shown already (peeking marks nothing): only messages with a larger id.
  std::int64_t after_id = 0;
  // Wait for a first message until then; a time already past makes one look.
  std::chrono::steady_clock::time_point until{};
  std::stop_token stop;  // ends the wait early, as a stop request of the process does
  // The perch's spool, read through when there is no waiter (none: one is
  // made for the wait); a caller that reads it besides gives its own.
  Spool* spool = nullptr;
};

// Shows the waiting messages once they are there: at once when some wait,
// else the first that come before `until`. Taken messages count as delivered
// only after `show` succeeded (else they wait again and it is an error).
// Without a waiter it looks once. Answers how many were shown (0 when none
// came in time or a stop was requested).
Result<std::size_t> await_mail(const Perch& perch, Receiver::Waiter* waiter, const MailWait& wait,
                               const ShowMessages& show);

}  // namespace lumo
