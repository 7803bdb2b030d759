/*
 * Checks a message body and trims it; Message::from_body copies the view checked_body returns, so
 * a Message outlives the caller's buffer.
 */
#include "common/message.hpp"

#include <utility>

#include "common/text/utf8.hpp"

namespace lumo {

Result<std::string_view> checked_body(std::string_view body) {
  // Measured before trimming, so white space around the text counts towards the limit.
  if (body.size() > kMaxBodyBytes) return fail("the message is larger than 16 MiB, the most one message may hold");
  if (!utf8::is_valid(body)) return fail("the message is not valid UTF-8 text");
  if (body.find('\0') != std::string_view::npos) {
    return fail("the message holds a NUL character, which a message cannot carry");
  }
  return utf8::trim_unicode_whitespace(body);
}

Result<Message> Message::from_body(std::string_view body) {
  TRY_ASSIGN(const std::string_view trimmed, checked_body(body));
  return Message(std::string(trimmed));
}

}  // namespace lumo
