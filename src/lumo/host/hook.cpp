#include "lumo/host/hook.hpp"

#include "common/core/conversation.hpp"

#include <chrono>
#include <sstream>
#include <cstdint>
#include <vector>

#include "common/host/hook_settings.hpp"
#include "common/host_process.hpp"
#include "common/unread.hpp"
#include "common/membership.hpp"
#include "common/perch.hpp"
#include "common/platform/env.hpp"
#include "common/session_cache.hpp"
#include "common/util/display.hpp"
#include "common/util/fs.hpp"
#include "common/util/words.hpp"
#include "common/util/json.hpp"
#include "common/util/utc_time.hpp"

namespace lumo {
namespace {

constexpr int kMaxJoinTries = 5;
// Beside a perch: the session's title was given at a prompt (the start hook
// removes it, so each session gives it at its first).
constexpr std::string_view kTitledName = ".titled";

std::optional<std::string> string_member(const json::Value& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool has_control_characters(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

namespace {

// What a text costs in the host's room once written as a JSON string: each
// byte (never fewer than the characters), and the escapes.
std::size_t room_cost(std::string_view text) {
  std::size_t cost = text.size();
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t') {
      cost += 1;
    } else if (c < 0x20) {
      cost += 5;
    }
  }
  return cost;
}

// The longest start of `text` within `most` bytes that ends between two
// UTF-8 characters.
std::string_view utf8_start(std::string_view text, std::size_t most) {
  if (text.size() <= most) return text;
  std::size_t end = most;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Room kept for the JSON around the text and the closing lines.
constexpr std::size_t kFrameRoom = 600;
// A message is shown in part only when at least this much of it fits.
constexpr std::size_t kLeastPart = 400;

}  // namespace

std::vector<ShownAs> write_new_messages(std::ostream& out, const Home& home, const Perch& perch,
                                        const std::vector<SpoolMessage>& messages, std::size_t room) {
  std::vector<ShownAs> shown(messages.size(), ShownAs::NotShown);
  std::string body_text;
  std::size_t left = room > kFrameRoom ? room - kFrameRoom : 0;
  std::size_t count = 0;
  bool with_id = false;
  Spool reader(perch.dir);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const SpoolMessage& m = messages[i];
    std::string whole = message_for_reader(home, reader, m);
    if (room_cost(whole) <= left) {
      left -= room_cost(whole);
      body_text += whole;
      shown[i] = ShownAs::Whole;
    } else {
      // The start of the body, then where the rest is.
      SpoolMessage part = m;
      const std::string rest = "  [shown in part: " + std::to_string(m.body.size()) + " bytes in all; the rest: lumo inbox " +
                               escape_for_terminal(perch.id) + " --message " + std::to_string(m.id) + "]\n";
      part.body.clear();
      const std::size_t frame = room_cost(message_for_reader(home, reader, part)) + room_cost(rest);
      if (left < frame + kLeastPart) break;
      // Indenting and escaping may grow the text: cut until it fits.
      std::size_t most = left - frame;
      for (;;) {
        part.body = std::string(utf8_start(m.body, most));
        const std::string text = message_for_reader(home, reader, part);
        if (room_cost(text) + room_cost(rest) <= left || most < kLeastPart / 2) {
          body_text += text + rest;
          left = 0;
          break;
        }
        most -= std::max<std::size_t>(most / 8, 16);
      }
      shown[i] = ShownAs::InPart;
      ++count;
      with_id = with_id || !m.envelope.id.empty();
      break;
    }
    ++count;
    with_id = with_id || !m.envelope.id.empty();
  }
  out << "lumo: new mail arrived: " << count << (count == 1 ? " message" : " messages") << " for perch "
      << quoted_for_terminal(perch.id) << ":\n"
      << body_text;
  if (const std::size_t waiting = messages.size() - count; waiting > 0) {
    out << waiting << (waiting == 1 ? " more message waits" : " more messages wait") << ": lumo inbox "
        << escape_for_terminal(perch.id) << "\n";
  }
  out << (with_id ? "Answer with: lumo send --reply-to <message-id> <perch-id> \"text\"\n"
                  : "Answer with: lumo send <perch-id> \"text\"\n");
  return shown;
}

Result<std::optional<Perch>> session_perch(const Home& home, std::string_view session_id) {
  auto id = cached_perch_id(home, session_id);
  if (!id) return std::optional<Perch>();
  Perch perch = locate_perch(home, *id).perch;
  if (perch_dir_is_link(perch.dir)) return fail("the perch directory of \"" + *id + "\" is a link");
  return std::optional<Perch>(std::move(perch));
}

namespace {

// What a hook may spend waiting for the perch's spool, well inside the time
// the host gives a hook (hook_settings.cpp) once its payload has been read.
constexpr std::chrono::seconds kHookStoreLimit{5};

std::string quoted_for_shell(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// How a starting session came to its perch.
enum class Arrival {
  Returned,    // the session had this perch before (resumed, compacted, started again)
  TookOver,    // a cleared session: the perch its host process held
  NewSession,  // a session lumo has not seen
};

std::string arrival_text(Arrival arrival, const HookPayload& payload) {
  const bool fresh = payload.source == "startup" || payload.source.empty();
  switch (arrival) {
    case Arrival::Returned:
      return fresh ? ".\n" : " (the same perch as before the " + escape_for_terminal(payload.source) + ").\n";
    case Arrival::TookOver:
      return " (the perch this session had before the clear: what peers send to it still reaches you).\n";
    case Arrival::NewSession:
      return fresh ? ".\n"
                   : " (a new perch: lumo has not seen this session before, as after a fork; it is not the "
                     "perch of the session it came from).\n";
  }
  return ".\n";
}

std::string context_text(const Home& home, std::string_view id, const HookPayload& payload, Arrival arrival,
                         const Deadline& deadline,
                         const fs::Path& dir) {
  std::string text = "lumo: this session is perch " + quoted_for_terminal(id) + " on this machine's agent message bus";
  text += arrival_text(arrival, payload);
  std::vector<std::string> online;
  for (const auto& perch : list_perches(home)) {
    if (perch.id != id && perch_is_live(perch.dir)) online.push_back(escape_for_terminal(perch.id));
  }
  if (online.empty()) {
    text += "No other agent is online.\n";
  } else {
    text += "Online: " + words::joined(online, ", ") + ".\n";
  }
  Spool spool(dir);
  const auto waiting = peek_unread(spool, deadline);
  const std::size_t count = waiting ? waiting->size() : 0;
  text += std::to_string(count) + (count == 1 ? " message waits" : " messages wait") + " for you.\n";
  text += "Read your messages: lumo inbox\n";
  text += "Answer or write to an agent: lumo send <perch-id> \"text\"\n";
  return text;
}

Result<void> session_start(const Home& home, const HookPayload& payload, std::ostream& out, const Deadline& deadline) {
  if (auto made = init_home(home); !made) return std::unexpected(made.error());
  const std::uint32_t host = find_host_pid();
  if (host == 0) return fail("no parent process to record: the system names none for this hook");
  // A cleared session has a new session id but the same host process: it
  // takes over the perch that process held, so peers keep reaching it. A
  // fork is a session of its own and gets a perch of its own.
  std::optional<std::string> id = cached_perch_id(home, payload.session_id);
  Arrival arrival = Arrival::Returned;
  if (!id && payload.source == "clear") {
    id = host_process_perch(home, host);
    if (id) arrival = Arrival::TookOver;
  }
  const bool returning = id.has_value();
  const auto cwd = fs::to_path(payload.cwd.value_or(""));
  const std::string project = fs::name_text(cwd.has_filename() ? cwd : cwd.parent_path());
  if (!returning) {
    id = new_session_perch_id(home, project, payload.session_id);
    arrival = Arrival::NewSession;
  }
  JoinRequest request;
  request.state = PerchState::Live;
  request.mode = std::string(kHostPerchMode);
  request.pid = host;
  request.session_id = payload.session_id;
  request.cwd = payload.cwd;
  Perch perch = locate_perch(home, *id).perch;
  // Sessions starting at once may pick the same free id; the one that loses
  // the join picks again, now seeing the other's record.
  for (int tries = 1;; ++tries) {
    auto joined = join_perch(home, perch, request);
    if (joined) break;
    if (returning || tries >= kMaxJoinTries) return std::unexpected(joined.error());
    std::string next = new_session_perch_id(home, project, payload.session_id);
    if (next == *id) return std::unexpected(joined.error());
    id = std::move(next);
    perch = locate_perch(home, *id).perch;
  }
  fs::remove_file(perch.dir / kIdleReadyName);
  fs::remove_file(perch.dir / kTitledName);
  // The cache and the env file are both written whatever happens to the
  // other; the first failure is the one reported.
  std::optional<Error> problem;
  if (auto recorded = record_session(home, payload.session_id, *id); !recorded) problem = recorded.error();
  if (const auto env_file = platform::env_var("CLAUDE_ENV_FILE"); env_file && !env_file->empty()) {
    const std::string lines = "export LUMO=" + quoted_for_shell(*id) + "\nexport LIVE=" + std::to_string(host) + "\n";
    if (auto appended = fs::append_file(fs::to_path(*env_file), lines); !appended && !problem)
      problem = appended.error();
  }
  // The note goes to the session; the perch id becomes the session's title,
  // so a person sees which agent is which; a problem goes to the person.
  json::Value answer{{"hookSpecificOutput",
                      {{"hookEventName", "SessionStart"},
                       {"additionalContext", context_text(home, *id, payload, arrival, deadline, perch.dir)},
                       {"sessionTitle", escape_for_terminal(*id)}}}};
  if (problem) answer["systemMessage"] = "lumo hook: " + hook_problem_line(problem->message);
  out << answer.dump(-1, ' ', false, json::Value::error_handler_t::replace) << "\n";
  if (problem) return std::unexpected(*problem);
  return {};
}

Result<void> user_prompt_submit(const Home& home, const HookPayload& payload, std::ostream& out,
                                const Deadline& deadline) {
  auto perch = session_perch(home, payload.session_id);
  if (!perch) return std::unexpected(perch.error());
  if (!*perch) return {};
  // The session works again: it is no longer idle, and the waiter of its last
  // stop ends (its mail now comes with the tool calls and the next stop).
  fs::remove_file((*perch)->dir / kIdleReadyName);
  fs::remove_file((*perch)->dir / kWaiterName);
  // The perch becomes the session's title at its first prompt too: the host
  // may not show the one the start hook gave.
  const fs::Path titled = (*perch)->dir / kTitledName;
  const bool first_prompt = fs::kind(titled) == fs::Kind::Absent;
  const auto answer = [&](const std::string& context) {
    json::Value answer{{"hookSpecificOutput", {{"hookEventName", "UserPromptSubmit"}}}};
    if (!context.empty()) answer["hookSpecificOutput"]["additionalContext"] = context;
    if (first_prompt) answer["hookSpecificOutput"]["sessionTitle"] = escape_for_terminal((*perch)->id);
    out << answer.dump(-1, ' ', false, json::Value::error_handler_t::replace) << "\n";
    out.flush();
    if (first_prompt && out) (void)fs::write_file(titled, "");
    return static_cast<bool>(out);
  };
  Spool spool((*perch)->dir);
  auto shown = take_unread_in_parts(spool, [&](const std::vector<SpoolMessage>& messages) -> std::optional<std::vector<ShownAs>> {
    std::ostringstream text;
    auto how = write_new_messages(text, home, **perch, messages);
    if (!answer(text.str())) return std::nullopt;
    return how;
  }, {}, deadline);
  if (!shown) return std::unexpected(shown.error());
  if (*shown == 0 && first_prompt) answer("");
  return {};
}

// After each tool call: the mail that came meanwhile, as context for the next
// model call. Runs after every tool call, so without the spool's marker it
// opens nothing.
Result<void> post_tool_use(const Home& home, const HookPayload& payload, std::ostream& out, const Deadline& deadline) {
  auto perch = session_perch(home, payload.session_id);
  if (!perch) return std::unexpected(perch.error());
  if (!*perch || fs::kind((*perch)->dir / kHasMessagesName) != fs::Kind::File) return {};
  Spool spool((*perch)->dir);
  auto shown = take_unread_in_parts(spool, [&](const std::vector<SpoolMessage>& messages) -> std::optional<std::vector<ShownAs>> {
    std::ostringstream text;
    auto how = write_new_messages(text, home, **perch, messages);
    json::Value context{{"hookSpecificOutput", {{"hookEventName", "PostToolUse"}, {"additionalContext", text.str()}}}};
    out << context.dump(-1, ' ', false, json::Value::error_handler_t::replace) << "\n";
    out.flush();
    if (!out) return std::nullopt;
    return how;
  }, {}, deadline);
  if (!shown) return std::unexpected(shown.error());
  return {};
}

Result<void> stop(const Home& home, const HookPayload& payload, std::ostream& out, const Deadline& deadline) {
  auto perch = session_perch(home, payload.session_id);
  if (!perch) return std::unexpected(perch.error());
  if (!*perch) return {};
  const fs::Path& dir = (*perch)->dir;
  if (!payload.stop_hook_active) {
    Spool spool(dir);
    auto waiting = peek_unread(spool, deadline);
    if (waiting && !waiting->empty()) {
      auto shown = take_unread_in_parts(spool, [&](const std::vector<SpoolMessage>& messages) -> std::optional<std::vector<ShownAs>> {
        std::ostringstream reason;
        auto how = write_new_messages(reason, home, **perch, messages);
        // The host's feedback form for a stop that goes on: the session
        // continues with the text, which is not shown as a hook error.
        json::Value held{{"hookSpecificOutput", {{"hookEventName", "Stop"}, {"additionalContext", reason.str()}}}};
        out << held.dump(-1, ' ', false, json::Value::error_handler_t::replace) << "\n";
        out.flush();
        if (!out) return std::nullopt;
        return how;
      }, {}, deadline);
      if (!shown) return std::unexpected(shown.error());
      if (*shown > 0) return {};
    }
  }
  if (auto marked = fs::write_file(dir / kIdleReadyName, ""); !marked) return std::unexpected(marked.error());
  return {};
}

Result<void> session_end(const Home& home, const HookPayload& payload) {
  auto perch = session_perch(home, payload.session_id);
  if (!perch) return std::unexpected(perch.error());
  if (!*perch) return {};
  fs::remove_file((*perch)->dir / kIdleReadyName);
  return leave_perch(home, **perch);
}

}  // namespace

std::string problem_message_json(std::string_view line) {
  const json::Value message{{"systemMessage", std::string(line)}};
  return message.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

Result<HookPayload> parse_hook_payload(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail("the hook input is not JSON");
  if (!value->is_object()) return fail("the hook input is not a JSON object");
  HookPayload payload;
  auto session = string_member(*value, "session_id");
  if (!session || session->empty() || has_control_characters(*session))
    return fail("the hook input has no usable session_id");
  payload.session_id = std::move(*session);
  payload.cwd = string_member(*value, "cwd");
  payload.source = string_member(*value, "source").value_or("");
  const auto active = value->find("stop_hook_active");
  payload.stop_hook_active = active != value->end() && active->is_boolean() && active->get<bool>();
  return payload;
}

Result<void> run_hook(const Home& home, HookEvent event, std::string_view payload_text, std::ostream& out) {
  auto payload = parse_hook_payload(payload_text);
  if (!payload) return std::unexpected(payload.error());
  const Deadline deadline = Deadline::after(kHookStoreLimit);
  switch (event) {
    case HookEvent::SessionStart: return session_start(home, *payload, out, deadline);
    case HookEvent::UserPromptSubmit: return user_prompt_submit(home, *payload, out, deadline);
    case HookEvent::PostToolUse: return post_tool_use(home, *payload, out, deadline);
    case HookEvent::Stop: return stop(home, *payload, out, deadline);
    case HookEvent::SessionEnd: return session_end(home, *payload);
  }
  return {};
}

}  // namespace lumo
