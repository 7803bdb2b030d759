#pragma once

// The inbox command: shows a perch's waiting messages, oldest first, each
// once, and marks them delivered after they were written out. While it waits
// or follows, the perch takes messages directly (see common/receiver.hpp).
// Also the drain command, which clears what the inbox has shown.

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/lumery.hpp"
#include "common/outcomes.hpp"
#include "common/perch.hpp"
#include "common/receiver.hpp"

namespace lumo {

struct InboxOptions {
  bool peek = false;  // show without marking anything
  // Wait up to this long for the first message when none waits.
  std::optional<std::chrono::milliseconds> wait;
  bool follow = false;  // keep showing messages as they come, until a stop request
  bool json = false;    // an array; with follow, one object per line
};

// Writes the messages to `out` and answers how many it showed. Errors: no
// perch of that id, or the output failed (the messages then wait again).
Result<std::size_t> inbox(const Home& home, const Perch& perch, const InboxOptions& options, std::ostream& out,
                          const Receiver::Notice& notice = {});

// Shows the one message of row `id` whole (a long one a hook showed in part,
// or one still waiting) and marks it delivered after it was written out.
// Errors: no perch of that id, no such message waits (or was shown whole
// already), or the output failed (it then stays as it was).
Result<void> show_whole(const Home& home, const Perch& perch, std::int64_t id, bool json, std::ostream& out);

// One message as `inbox --json` writes it: {"id", "from", "body",
// "created_at", "message_id", "reply_to", "re", "urgent"}; the texts are null
// when the message has no id, answers none, or the answered one is not found.
std::string message_json(const SpoolMessage& message, const std::optional<std::string>& re = std::nullopt);

// The fields of that form: a message and the first line of the one it answers.
struct InboxEntry {
  const SpoolMessage& message;
  const std::optional<std::string>& re;
};
form::Fields<InboxEntry> inbox_entry_fields();

// Deletes the delivered and expired messages of the perch's spool and answers
// how many; waiting ones stay. Error: no perch of that id.
Result<std::int64_t> drain(const Home& home, const Perch& perch);

}  // namespace lumo
