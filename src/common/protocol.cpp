#include "common/protocol.hpp"

#include <cstdint>

namespace lumo {
namespace {

constexpr std::string_view kReplyHeader = "__REPLY_TO__:";

// The payload length reduced to 32 bits, most significant byte first.
std::string length_prefix(std::size_t size) {
  const auto n = static_cast<std::uint32_t>(size);
  return {static_cast<char>((n >> 24) & 0xff), static_cast<char>((n >> 16) & 0xff),
          static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
}

}  // namespace

std::string format_message(std::string_view from_id, std::string_view body) {
  std::string payload;
  if (!from_id.empty()) {
    payload.append(kReplyHeader).append(from_id).push_back('\n');
  }
  payload.append(body).push_back('\n');
  return payload;
}

Result<void> send_message(platform::Connection& connection, std::string_view from_id, std::string_view body) {
  const std::string payload = format_message(from_id, body);
  if (auto written = connection.write_all(length_prefix(payload.size())); !written) return written;
  return connection.write_all(payload);
}

}  // namespace lumo
