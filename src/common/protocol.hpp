#pragma once

// The direct delivery frame: a 4-byte big-endian payload length followed by the
// payload. The payload names the sender's perch on a header line, when there is
// a sender, so the receiving agent knows whom to answer:
//
//   "__REPLY_TO__:" sender "\n" body "\n"    (sender not empty)
//   body "\n"                                 (sender empty)
//
// Nothing is escaped. The exchange is one-way: nothing is read back.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/platform/net.hpp"

namespace lumo {

std::string format_message(std::string_view from_id, std::string_view body);

// Writes one frame; the first failing write ends it with its error, and bytes
// already written stay written.
Result<void> send_message(platform::Connection& connection, std::string_view from_id, std::string_view body);

}  // namespace lumo
