#pragma once

// The host's hooks: a coding-agent session joins a perch when it starts,
// hears its messages with each prompt, after each tool call and before it
// stops (and, while idle, through the waiter of hook_wait.hpp), and leaves
// when it ends. A hook never fails its host: every problem becomes one short
// line for standard error (and the host's message for the person when the
// hook wrote nothing else), and the hook still succeeds.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <vector>

#include "common/error.hpp"
#include "common/lumery.hpp"
#include "common/perch.hpp"
#include "common/spool.hpp"
#include "common/unread.hpp"

namespace lumo {

enum class HookEvent { SessionStart, UserPromptSubmit, PostToolUse, Stop, SessionEnd };

// What the host hands a hook on standard input.
struct HookPayload {
  std::string session_id;
  std::optional<std::string> cwd;
  std::string source;             // session start: startup, resume, clear or compact
  bool stop_hook_active = false;  // stop: the session already goes on because of a stop hook
};

// The payload's JSON object. Errors: not a JSON object, or no usable
// `session_id` (missing, empty, or holding control characters).
Result<HookPayload> parse_hook_payload(std::string_view text);

// The perch of a session that has started before (by the session cache);
// none when it never joined. Error: its directory is a link.
Result<std::optional<Perch>> session_perch(const Home& home, std::string_view session_id);

// The most a hook may hand the host for one event, all messages together:
// the host writes a longer text to a file and shows the model only its start.
inline constexpr std::size_t kHookRoom = 10'000;

// New messages of the perch in the form a session reads them (with the
// message each answers, found through the home), and the line that says how
// to answer, within `room` characters once the text is written as JSON (so
// also as plain text). A message that does not fit is shown in part, with
// the one command that shows the rest; those after it are not shown (a line
// says how many wait). Answers how each message was shown.
std::vector<ShownAs> write_new_messages(std::ostream& out, const Home& home, const Perch& perch,
                                        const std::vector<SpoolMessage>& messages, std::size_t room = kHookRoom);

// The host's answer that shows `line` to the person (`systemMessage`), as
// one line of JSON.
std::string problem_message_json(std::string_view line);

// Runs the hook for `event` over the payload text, writing what the host is
// to read to `out`. The error is the problem to report in one line.
Result<void> run_hook(const Home& home, HookEvent event, std::string_view payload_text, std::ostream& out);

}  // namespace lumo
