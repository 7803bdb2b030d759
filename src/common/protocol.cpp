/*
 * Turns messages into length-prefixed frames and back, and carries them over a connection. On the
 * sending side deliver_message works out one deadline, has send_message write the prefix and the
 * payload, then half-closes and waits for the peer to end the stream. On the receiving side
 * read_frame yields the raw payload and parse_payload takes it apart in the order format_message
 * built it. No state is kept between calls, so a change to the layout has to be made in both of
 * those functions.
 */
#include "common/protocol.hpp"

#include <cstdint>

namespace lumo {
namespace {

constexpr std::string_view kReplyHeader = "__REPLY_TO__:";
constexpr std::chrono::milliseconds kBaseDeadline{3000};
constexpr std::chrono::milliseconds kPerMebibyte{1000};

// The payload length reduced to 32 bits, most significant byte first.
std::string length_prefix(std::size_t size) {
  const auto n = static_cast<std::uint32_t>(size);
  // A size of 300 is 0x0000012c and gives the bytes 0, 0, 1, 44.
  return {static_cast<char>((n >> 24) & 0xff), static_cast<char>((n >> 16) & 0xff),
          static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
}

std::uint32_t read_length(std::string_view prefix) {
  std::uint32_t n = 0;
  // The cast keeps a byte of 0x80 or more from being sign-extended over the bits already gathered.
  // The bytes 0, 0, 1, 44 give 1 * 256 + 44 = 300.
  for (const char c : prefix) n = (n << 8) | static_cast<unsigned char>(c);
  return n;
}

}  // namespace

std::chrono::milliseconds frame_deadline(std::size_t payload_size) {
  // Rounds up: 0 bytes give 3 s, 1 byte up to 1,048,576 give 4 s, and one byte more gives 5 s.
  const auto mebibytes = static_cast<long long>((payload_size + (1u << 20) - 1) >> 20);
  return kBaseDeadline + kPerMebibyte * mebibytes;
}

std::string format_message(std::string_view from_id, std::string_view body) {
  return format_message(from_id, body, nullptr);
}

std::string format_message(std::string_view from_id, std::string_view body, const Envelope* envelope) {
  std::string payload;
  if (!from_id.empty()) {
    payload.append(kReplyHeader).append(from_id).push_back('\n');
  }
  if (envelope != nullptr) payload.append(envelope_line(*envelope)).push_back('\n');
  payload.append(body).push_back('\n');
  return payload;
}

Result<void> send_message(platform::Connection& connection, std::string_view from_id, std::string_view body,
                          std::optional<platform::Deadline> deadline, const Envelope* envelope) {
  const std::string payload = format_message(from_id, body, envelope);
  if (auto written = connection.write_all(length_prefix(payload.size()), deadline); !written) return written;
  return connection.write_all(payload, deadline);
}

Result<void> deliver_message(platform::Connection& connection, std::string_view from_id, std::string_view body,
                             const Envelope* envelope, const Deadline& whole) {
  // The exact payload size without copying the body, since the format for an empty body already
  // holds the headers and the final line feed. Sender "ab", no envelope and a 5-byte body give 17
  // + 5 = 22.
  const std::size_t size = format_message(from_id, "", envelope).size() + body.size();
  // One point in time for all the steps below, so a slow write leaves less time for the
  // confirmation.
  const auto deadline = whole.point_within(frame_deadline(size));
  auto confirmed = send_message(connection, from_id, body, deadline, envelope);
  if (confirmed) confirmed = connection.shutdown_write();
  if (confirmed) confirmed = connection.await_end_of_stream(deadline);
  // Giving up: a receiver that reaches this connection late reads a reset
  // instead of a frame, so the message queued instead is not also stored.
  if (!confirmed) connection.abort();
  return confirmed;
}

Payload parse_payload(std::string_view payload) {
  Payload parsed;
  if (payload.starts_with(kReplyHeader)) {
    const auto line_end = payload.find('\n');
    // Without a line feed the header is not taken off and stays in the body.
    if (line_end != std::string_view::npos) {
      parsed.from_id = payload.substr(kReplyHeader.size(), line_end - kReplyHeader.size());
      payload.remove_prefix(line_end + 1);
    }
  }
  if (payload.starts_with(kEnvelopeHeader)) {
    const auto line_end = payload.find('\n');
    if (line_end != std::string_view::npos) {
      parsed.envelope = parse_envelope_line(payload.substr(0, line_end));
      if (parsed.envelope) payload.remove_prefix(line_end + 1);
    }
  }
  // Takes off just the one line feed that format_message added: a body "hi\n" travels as "hi\n\n"
  // and comes back as "hi\n".
  if (payload.ends_with('\n')) payload.remove_suffix(1);
  parsed.body = payload;
  return parsed;
}

Result<std::string> read_frame(platform::Connection& connection, std::stop_token stop) {
  auto prefix = connection.read_exact(4, std::chrono::steady_clock::now() + kBaseDeadline, stop);
  if (!prefix) return std::unexpected(prefix.error());
  const std::uint32_t size = read_length(*prefix);
  // Checked before the payload is asked for, so an announced length above the limit costs no more
  // than the four bytes read.
  if (size > kMaxFramePayload) return fail("frame of " + std::to_string(size) + " bytes is too large");
  return connection.read_exact(size, std::chrono::steady_clock::now() + frame_deadline(size), stop);
}

// The write's result is ignored and its wait kept to 100 ms, because the reset follows either way.
void refuse_frame(platform::Connection& connection) {
  (void)connection.write_all("\x15", std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  connection.abort();
}

}  // namespace lumo
