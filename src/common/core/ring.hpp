#pragma once

// The ring command: sends a message that names the sender as its reply
// address, then waits for the target's first message back while the sender's
// perch takes messages directly.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "common/receiver.hpp"

#include "common/error.hpp"
#include "common/outcomes.hpp"
#include "common/core/send.hpp"

namespace lumo {

struct RingRequest {
  std::string target;
  Perch sender;  // where the reply goes
  Message message;
  std::chrono::milliseconds timeout{60'000};
  Receiver::Notice notice;  // hears of connections refused while waiting
  std::stop_token stop;     // ends the wait early, as a stop request of the process does
  Envelope envelope = {};   // what the question goes with (its id is made when empty)
  std::optional<LinkSettings> link = std::nullopt;  // the home's link, for a perch of another home
};

struct RingReport {
  RingOutcome outcome;
  Delivery delivery;  // how the message itself travelled
};

// Shows the report; true when it was written out. The reply is marked
// delivered in the sender's spool only after that.
using ShowRing = std::function<bool(const RingReport&)>;

// The reply is the first waiting message from the target to the sender,
// whether it came before or during the wait. Outcomes: no_perch and
// empty_message as for send; sent_and_replied with the reply; queued without
// one when none came within the timeout or a stop was requested. Errors: the
// layout cannot be resolved, the message could not be sent or queued, or the
// report could not be shown (the reply then waits again).
Result<RingReport> ring(const Home& home, const RingRequest& request, const ShowRing& show);

}  // namespace lumo
