#include "common/envelope.hpp"

#include <array>
#include <random>

namespace lumo {
namespace {

constexpr std::size_t kIdDigits = 32;

// The number in at most `most_digits` decimal digits, none otherwise.
std::optional<std::int64_t> decimal(std::string_view digits, std::size_t most_digits) {
  if (digits.empty() || digits.size() > most_digits) return std::nullopt;
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  std::int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::string new_message_id() {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::random_device source;  // the system's random source on every platform lumo runs on
  std::string id;
  id.reserve(kIdDigits);
  for (std::size_t word = 0; word < kIdDigits / 8; ++word) {
    const auto bits = static_cast<std::uint32_t>(source());
    for (int shift = 28; shift >= 0; shift -= 4) id.push_back(kDigits[(bits >> shift) & 0xf]);
  }
  return id;
}

bool is_message_id(std::string_view text) {
  if (text.size() != kIdDigits) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string envelope_line(const Envelope& envelope) {
  std::string line(kEnvelopeHeader);
  line += envelope.id;
  if (!envelope.reply_to.empty()) line += " re=" + envelope.reply_to;
  if (envelope.ttl_seconds > 0) line += " ttl=" + std::to_string(envelope.ttl_seconds);
  if (envelope.urgent) line += " urgent";
  if (envelope.sent_ms > 0) line += " sent=" + std::to_string(envelope.sent_ms);
  return line;
}

std::optional<Envelope> parse_envelope_line(std::string_view line) {
  if (!line.starts_with(kEnvelopeHeader)) return std::nullopt;
  line.remove_prefix(kEnvelopeHeader.size());
  Envelope envelope;
  const auto first_space = line.find(' ');
  envelope.id = line.substr(0, first_space);
  if (!is_message_id(envelope.id)) return std::nullopt;
  line.remove_prefix(first_space == std::string_view::npos ? line.size() : first_space);
  // Each field at most once, in the order envelope_line writes them.
  int next_field = 0;
  while (!line.empty()) {
    if (line.front() != ' ') return std::nullopt;
    line.remove_prefix(1);
    const auto end = line.find(' ');
    const std::string_view field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    if (field.starts_with("re=") && next_field <= 0) {
      envelope.reply_to = field.substr(3);
      if (!is_message_id(envelope.reply_to)) return std::nullopt;
      next_field = 1;
    } else if (field.starts_with("ttl=") && next_field <= 1) {
      const auto ttl = decimal(field.substr(4), 10);
      if (!ttl || *ttl <= 0 || *ttl > kMaxTtlSeconds) return std::nullopt;
      envelope.ttl_seconds = *ttl;
      next_field = 2;
    } else if (field == "urgent" && next_field <= 2) {
      envelope.urgent = true;
      next_field = 3;
    } else if (field.starts_with("sent=") && next_field <= 3) {
      const auto sent = decimal(field.substr(5), 15);
      if (!sent || *sent <= 0) return std::nullopt;
      envelope.sent_ms = *sent;
      next_field = 4;
    } else {
      return std::nullopt;
    }
  }
  return envelope;
}

}  // namespace lumo
