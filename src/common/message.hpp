#pragma once

// A message body, checked where it enters lumo (the command line, a tool
// call, a frame from another process, mail from another home) and passed on
// as the checked value. The rule lives here and nowhere else: at most
// kMaxBodyBytes, valid UTF-8, no NUL; what is sent is the body without the
// Unicode white space around it, and a body with nothing else is empty.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace lumo {

// Bodies above this are refused before anything is stored or sent.
inline constexpr std::size_t kMaxBodyBytes = 16u << 20;

// The body as it is sent (trimmed), when `body` passes the rule; otherwise a
// sentence saying why not (too large, not UTF-8, holds NUL). The view is into
// `body`. For a receiving end that only checks what it stores.
Result<std::string_view> checked_body(std::string_view body);

class Message {
 public:
  // The checked, trimmed body; errors as for checked_body.
  static Result<Message> from_body(std::string_view body);

  // The body as it is sent and stored: trimmed once, here.
  const std::string& text() const { return text_; }
  // Nothing but white space was given: the operations answer empty_message.
  bool empty() const { return text_.empty(); }

 private:
  explicit Message(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace lumo
