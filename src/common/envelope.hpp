#pragma once

// What travels with a message besides its sender and body: the id its sender
// gives it (kept through direct delivery and queueing, so that a second copy
// of the same message is recognised and stored once), the message it answers,
// how long it may wait, and whether it is urgent.
//
// A receiver that reads envelopes says so in its registry entry; only such a
// receiver is sent one, as a second header line of the payload:
//
//   "__MESSAGE__:" id [" re=" id] [" ttl=" seconds] [" urgent"] [" sent=" milliseconds]
//
// An agent that does not read envelopes gets the plain payload, and the rows
// it writes into a spool carry none (an empty id).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumo {

inline constexpr std::string_view kEnvelopeHeader = "__MESSAGE__:";

// The longest lifetime a message may be given: ten years.
inline constexpr std::int64_t kMaxTtlSeconds = 10LL * 366 * 24 * 3600;

struct Envelope {
  std::string id = {};           // 32 lower-case hexadecimal digits (128 random bits)
  std::string reply_to = {};     // the id of the message this one answers; empty: none
  std::int64_t ttl_seconds = 0;  // 0: never expires
  bool urgent = false;
  std::int64_t sent_ms = 0;  // the sender's clock, milliseconds since the epoch; 0: not told

  bool operator==(const Envelope&) const = default;
};

// A fresh id: 128 bits from the system's random source, as 32 lower-case
// hexadecimal digits.
std::string new_message_id();

// Whether `text` has the form of a message id.
bool is_message_id(std::string_view text);

// The header line for `envelope`, without its line feed.
std::string envelope_line(const Envelope& envelope);

// The envelope a header line (without its line feed) carries; none unless the
// whole line has exactly the form envelope_line writes.
std::optional<Envelope> parse_envelope_line(std::string_view line);

}  // namespace lumo
