#pragma once

// The send command: hands a text message to the agent of a perch, directly
// over a loopback connection when the agent has registered its address, and
// otherwise through the perch's spool.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/lumery.hpp"
#include "common/perch.hpp"
#include "common/outcomes.hpp"

namespace lumo {

// How the message travelled; None when nothing was sent.
enum class Delivery { None, Direct, Spooled };

struct SendReport {
  SendOutcome outcome;
  Delivery delivery;
  // A line for standard error when the target's directory could not be
  // placed under its parent and the flat one was used.
  std::optional<std::string> note = std::nullopt;
};

// The outcome says what was known of the target before delivering (sent for a
// live agent, queued for one that was not), not how the message travelled.
// Errors: the home layout cannot be resolved, or the message could neither be
// written to the agent nor queued in its spool (the spool's error text).
Result<SendReport> send_with_report(const Home& home, std::string_view target, std::string_view sender,
                                    std::string_view body);

// A perch with a ready file is alive when its recorded pid or parent pid runs,
// or when it records no numeric pid at all (the online rule).
bool target_alive(const Home& home, std::string_view target);

// Delivers an already trimmed body: directly when the target's registered
// address is a loopback address, its registered process is alive, and the
// agent confirms the whole frame in time; else into the target's spool. A
// registered agent whose process is dead loses its registry entry.
Result<Delivery> deliver(const Home& home, const Perch& target, std::string_view sender, std::string_view body);

}  // namespace lumo
