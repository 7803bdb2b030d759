#pragma once

// The direct delivery frame: a 4-byte big-endian payload length followed by the
// payload. The payload names the sender's perch on a header line, when there is
// a sender, so the receiving agent knows whom to answer:
//
//   "__REPLY_TO__:" sender "\n" body "\n"    (sender not empty)
//   body "\n"                                 (sender empty)
//
// A receiver that reads envelopes (see common/envelope.hpp) is sent the
// message's envelope as one more header line after the sender's:
//
//   ["__REPLY_TO__:" sender "\n"] "__MESSAGE__:" id ... "\n" body "\n"
//
// Nothing is escaped. The receiver's reply is how it ends the connection:
// until the message is stored the connection resets when it is closed (also
// when the receiver dies), and once the message is stored the receiver ends
// it in order. A sender counts a message delivered only when, after the
// whole frame and its own half-close, it reads the end of the stream (and
// nothing else) within the frame's deadline. A receiver that refuses a frame
// writes one byte back and resets the connection; a reset, any byte back, or
// silence means the message may not have been stored, and the sender resets
// the connection (so that a receiver that comes to it late reads an error,
// not a frame) and queues the message instead: a message can then arrive
// twice, but is never lost.

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/deadline.hpp"
#include "common/envelope.hpp"
#include "common/error.hpp"
#include "common/message.hpp"
#include "common/platform/net.hpp"

namespace lumo {

// The largest payload a receiver accepts: the largest message with room for
// its header lines. A larger frame is refused, which makes the sender queue
// the message.
inline constexpr std::size_t kMaxFramePayload = kMaxBodyBytes + 4096;

// Time allowed for one whole exchange: writing (or reading) a frame of
// `payload_size` bytes and the receiver's orderly close. Three seconds, and
// one more per started MiB, which a healthy peer on this machine never needs.
std::chrono::milliseconds frame_deadline(std::size_t payload_size);

std::string format_message(std::string_view from_id, std::string_view body);
// With an envelope line for a receiver that reads envelopes (none: the plain payload).
std::string format_message(std::string_view from_id, std::string_view body, const Envelope* envelope);

// Writes one frame; the first failing write ends it with its error, and bytes
// already written stay written.
Result<void> send_message(platform::Connection& connection, std::string_view from_id, std::string_view body,
                          std::optional<platform::Deadline> deadline = std::nullopt,
                          const Envelope* envelope = nullptr);

// Writes one frame, half-closes, and waits for the receiver's orderly close,
// all within frame_deadline of the payload and the operation's `deadline`,
// whichever comes first. Success means the receiver has
// stored the whole frame; any error means it may not have, and the connection
// is then reset.
Result<void> deliver_message(platform::Connection& connection, std::string_view from_id, std::string_view body,
                             const Envelope* envelope = nullptr, const Deadline& deadline = Deadline::none());

struct Payload {
  std::string from_id;  // empty when the frame names no sender
  std::string body;
  std::optional<Envelope> envelope;  // none when the payload carries no envelope line
};

// Splits a payload into the sender named on its header line, the envelope on
// the line after it (only a line of exactly the envelope's form counts; any
// other line is the body's first) and the body (without the final line feed,
// when there is one).
Payload parse_payload(std::string_view payload);

// Reads one frame from a connection a peer opened: the length within a few
// seconds, then the payload within its deadline. A payload larger than
// kMaxFramePayload is an error, read no further; so is a stop request.
Result<std::string> read_frame(platform::Connection& connection, std::stop_token stop = {});

// Tells the sender the frame was not taken: one byte back, then a reset.
// (Some systems turn the reset into an orderly close; the byte still tells.)
void refuse_frame(platform::Connection& connection);

}  // namespace lumo
