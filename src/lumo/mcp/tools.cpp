#include "lumo/mcp/tools.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "common/deadline.hpp"
#include "common/message.hpp"
#include "common/outcomes.hpp"
#include "common/spool.hpp"
#include "common/text/utf8.hpp"
#include "common/core/mail_wait.hpp"
#include "common/receiver.hpp"
#include "common/unread.hpp"
#include "common/core/conversation.hpp"
#include "common/core/inbox.hpp"
#include "common/core/list.hpp"
#include "common/core/ring.hpp"
#include "common/core/send.hpp"

namespace lumo::mcp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMaxLimit = 1000;
constexpr double kDefaultRingSeconds = 60;

// A JSON string literal for the text (invalid UTF-8 replaced, never refused).
std::string json_text(std::string_view text) {
  return json::Value(std::string(text)).dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

ToolReply outcome_reply(std::string structured) {
  return {false, structured, std::move(structured)};
}

ToolReply error_reply(std::string sentence, std::optional<std::string> structured = std::nullopt) {
  return {true, std::move(sentence), std::move(structured)};
}

// The arguments as the tool's schema allows them; a sentence for the model
// when they are not.
class Arguments {
 public:
  Arguments(const json::Value& given, std::initializer_list<std::string_view> known) : given_(given) {
    if (given_.is_null()) return;
    if (!given_.is_object()) {
      problem_ = "the arguments must be a JSON object";
      return;
    }
    for (const auto& [key, value] : given_.items()) {
      bool listed = false;
      for (std::string_view name : known) listed = listed || key == name;
      if (!listed) {
        problem_ = "unknown argument " + json_text(key) + "; this tool takes " + listing(known);
        return;
      }
    }
  }

  const std::optional<std::string>& problem() const { return problem_; }

  std::optional<std::string> text(const char* name, bool required) {
    const json::Value* value = find(name);
    if (value == nullptr) {
      if (required) note(std::string("the argument \"") + name + "\" is required");
      return std::nullopt;
    }
    if (!value->is_string()) {
      note(std::string("the argument \"") + name + "\" must be a string");
      return std::nullopt;
    }
    return value->get<std::string>();
  }

  bool flag(const char* name) {
    const json::Value* value = find(name);
    if (value == nullptr) return false;
    if (!value->is_boolean()) {
      note(std::string("the argument \"") + name + "\" must be true or false");
      return false;
    }
    return value->get<bool>();
  }

  // Seconds, a number from 0 to a year, as whole milliseconds.
  std::chrono::milliseconds seconds(const char* name, double fallback) {
    const json::Value* value = find(name);
    double seconds = fallback;
    if (value != nullptr) {
      if (!value->is_number() || !std::isfinite(value->get<double>()) || value->get<double>() < 0 ||
          value->get<double>() > static_cast<double>(kMaxWaitSeconds)) {
        note(std::string("the argument \"") + name + "\" must be a number of seconds from 0 to " +
             std::to_string(kMaxWaitSeconds));
        return {};
      }
      seconds = value->get<double>();
    }
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
  }

  std::optional<std::int64_t> count(const char* name, std::int64_t most) {
    const json::Value* value = find(name);
    if (value == nullptr) return std::nullopt;
    const auto number = json::as_unsigned(*value, static_cast<std::uint64_t>(most));
    if (!number || *number == 0) {
      note(std::string("the argument \"") + name + "\" must be a whole number from 1 to " + std::to_string(most));
      return std::nullopt;
    }
    return static_cast<std::int64_t>(*number);
  }

 private:
  static std::string listing(std::initializer_list<std::string_view> known) {
    if (known.size() == 0) return "no arguments";
    std::string out;
    for (std::string_view name : known) out += (out.empty() ? "" : ", ") + json_text(name);
    return out;
  }
  const json::Value* find(const char* name) const {
    if (!given_.is_object()) return nullptr;
    const auto it = given_.find(name);
    return it == given_.end() ? nullptr : &*it;
  }
  void note(std::string sentence) {
    if (!problem_) problem_ = std::move(sentence);
  }

  const json::Value& given_;
  std::optional<std::string> problem_;
};

std::string bad_arguments(const std::string& problem, std::string_view tool) {
  return "Bad arguments for " + std::string(tool) + ": " + problem + ".";
}

std::string no_perch_sentence(std::string_view target) {
  return "No perch named " + json_text(target) + " on this machine. Call the list tool to see the perches.";
}

constexpr std::string_view kEmptySentence = "Nothing was sent: the message is empty.";

// ---------------------------------------------------------------- send

void send_tool(const ToolContext& context, const json::Value& given, const Deliver& deliver) {
  Arguments args(given, {"to", "body", "reply_to", "urgent"});
  const auto to = args.text("to", true);
  const auto body = args.text("body", true);
  const auto reply_to = args.text("reply_to", false);
  const bool urgent = args.flag("urgent");
  if (args.problem()) {
    deliver(error_reply(bad_arguments(*args.problem(), "send")));
    return;
  }
  if (reply_to && !is_message_id(*reply_to)) {
    deliver(error_reply("Nothing was sent: reply_to must be the message_id of a message you received (32 "
                        "lower-case hexadecimal digits), as the inbox tool shows it."));
    return;
  }
  auto message = Message::from_body(*body);
  if (!message) {
    deliver(error_reply("Nothing was sent: " + message.error().message + "."));
    return;
  }
  Envelope envelope;
  envelope.reply_to = reply_to.value_or("");
  envelope.urgent = urgent;
  SendRequest request{{*to}, context.perch.id, std::move(*message), std::move(envelope)};
  if (auto link = link_for_targets(context.home, request.targets); link) {
    request.link = std::move(*link);
  } else {
    deliver(error_reply("Nothing was sent: " + link.error().message + "."));
    return;
  }
  auto reports = send_to_each(context.home, std::move(request));
  if (reports && reports->front().error) reports = fail(*reports->front().error);
  if (!reports) {
    deliver(error_reply("The message could not be sent: " + reports.error().message + "."));
    return;
  }
  const SendReport* sent = &reports->front();
  auto structured = to_json(sent->outcome);
  if (!structured) {
    deliver(error_reply("The outcome cannot be shown: " + structured.error().message + "."));
    return;
  }
  switch (sent->outcome.status) {
    case SendStatus::NoPerch: deliver(error_reply(no_perch_sentence(*to), *structured)); return;
    case SendStatus::EmptyMessage: deliver(error_reply(std::string(kEmptySentence), *structured)); return;
    case SendStatus::Sent:
    case SendStatus::Queued: deliver(outcome_reply(*structured)); return;
  }
}

// ---------------------------------------------------------------- ring

void ring_tool(const ToolContext& context, const json::Value& given, const Deliver& deliver) {
  Arguments args(given, {"to", "body", "timeout"});
  const auto to = args.text("to", true);
  const auto body = args.text("body", true);
  const auto timeout = args.seconds("timeout", kDefaultRingSeconds);
  if (args.problem()) {
    deliver(error_reply(bad_arguments(*args.problem(), "ring")));
    return;
  }
  if (*to == context.perch.id) {
    deliver(error_reply("ring waits for another perch's reply, and " + json_text(*to) +
                        " is this session's own perch; use send to leave yourself a note."));
    return;
  }
  auto message = Message::from_body(*body);
  if (!message) {
    deliver(error_reply("Nothing was sent: " + message.error().message + "."));
    return;
  }
  RingRequest request{*to, context.perch, std::move(*message), timeout, context.notice, context.stop};
  if (auto link = link_for_targets(context.home, std::span(&request.target, 1)); link) {
    request.link = std::move(*link);
  } else {
    deliver(error_reply("Nothing was sent: " + link.error().message + "."));
    return;
  }
  bool delivered = false;
  auto rung = ring(context.home, request, [&](const RingReport& report) {
    auto structured = to_json(report.outcome);
    if (!structured) return false;
    switch (report.outcome.status) {
      case RingStatus::NoPerch: delivered = deliver(error_reply(no_perch_sentence(*to), *structured)); break;
      case RingStatus::EmptyMessage: delivered = deliver(error_reply(std::string(kEmptySentence), *structured)); break;
      case RingStatus::SentAndReplied:
      case RingStatus::Queued: delivered = deliver(outcome_reply(*structured)); break;
    }
    return delivered;
  });
  // A failure after the result got out (or after a cancellation) has nothing left to tell.
  if (!rung && !delivered && !context.stop.stop_requested()) {
    deliver(error_reply("The ring failed: " + rung.error().message + "."));
  }
}

// ---------------------------------------------------------------- inbox

std::string messages_json(const ToolContext& context, const std::vector<SpoolMessage>& messages) {
  std::string out = "{\"messages\":[";
  Spool reader(context.perch.dir);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    out += (i > 0 ? "," : "") + message_json(messages[i], answered_line(context.home, reader, messages[i]));
  }
  return out + "]}";
}

void inbox_tool(const ToolContext& context, const json::Value& given, const Deliver& deliver) {
  Arguments args(given, {"peek", "wait", "limit"});
  const bool peek = args.flag("peek");
  const auto wait = args.seconds("wait", 0);
  const auto limit = args.count("limit", kMaxLimit);
  if (args.problem()) {
    deliver(error_reply(bad_arguments(*args.problem(), "inbox")));
    return;
  }
  // A call that waits shares the server's receiver, and while it waits the
  // session is told of nothing it will answer with.
  std::optional<Receiver::Waiter> waiter;
  if (wait.count() > 0) waiter.emplace(Receiver::open(context.home, context.perch), context.notice);
  struct Counted {
    std::atomic<int>* count;
    ~Counted() {
      if (count) --*count;
    }
  } counted{waiter && !peek ? &context.waiting_readers : nullptr};
  if (counted.count) ++*counted.count;
  bool written = false;
  const ShowMessages show = [&](const std::vector<SpoolMessage>& batch) {
    written = deliver(outcome_reply(messages_json(context, batch)));
    return written;
  };
  MailWait asked;
  asked.peek = peek;
  asked.limit = limit;
  asked.until = Clock::now() + wait;
  asked.stop = context.stop;
  auto shown = await_mail(context.perch, waiter ? &*waiter : nullptr, asked, show);
  if (written) return;
  if (!shown) {
    if (!context.stop.stop_requested()) deliver(error_reply("The inbox cannot be read: " + shown.error().message + "."));
    return;
  }
  if (!context.stop.stop_requested()) deliver(outcome_reply(messages_json(context, {})));
}

// ---------------------------------------------------------------- status

void status_tool(const ToolContext& context, const json::Value& given, const Deliver& deliver) {
  Arguments args(given, {"message_id"});
  const auto message_id = args.text("message_id", false);
  if (args.problem()) {
    deliver(error_reply(bad_arguments(*args.problem(), "status")));
    return;
  }
  if (message_id && !is_message_id(*message_id)) {
    deliver(error_reply("Bad arguments for status: message_id must be 32 lower-case hexadecimal digits."));
    return;
  }
  auto rows = sent_status(context.home, context.perch,
                          message_id ? std::optional<std::string_view>(*message_id) : std::nullopt);
  if (!rows) {
    deliver(error_reply("What was sent cannot be read: " + rows.error().message + "."));
    return;
  }
  if (message_id && rows->empty()) {
    deliver(error_reply("This session's perch sent no message " + *message_id + "."));
    return;
  }
  deliver(outcome_reply("{\"sent\":" + sent_status_json(*rows) + "}"));
}

// ---------------------------------------------------------------- list, whoami

void list_tool(const ToolContext& context, const json::Value& given, const Deliver& deliver) {
  Arguments args(given, {});
  if (args.problem()) {
    deliver(error_reply(bad_arguments(*args.problem(), "list")));
    return;
  }
  auto listed = list(context.home, ListOptions{});
  if (!listed) {
    deliver(error_reply("The perches cannot be listed: " + listed.error().message + "."));
    return;
  }
  auto structured = to_json(*listed);
  if (!structured) {
    deliver(error_reply("The list cannot be shown: " + structured.error().message + "."));
    return;
  }
  deliver(outcome_reply(*structured));
}

void whoami_tool(const ToolContext& context, const json::Value& given, const Deliver& deliver) {
  Arguments args(given, {});
  if (args.problem()) {
    deliver(error_reply(bad_arguments(*args.problem(), "whoami")));
    return;
  }
  auto structured = to_json(WhoamiOutcome{context.perch.id, target_alive(context.home, context.perch.id)});
  if (!structured) {
    deliver(error_reply("The answer cannot be shown: " + structured.error().message + "."));
    return;
  }
  deliver(outcome_reply(*structured));
}

// ---------------------------------------------------------------- the table

using Run = void (*)(const ToolContext&, const json::Value&, const Deliver&);

struct Tool {
  std::string_view name;
  std::string_view definition;  // the tools/list entry, JSON
  Run run;
};

constexpr std::string_view kSendDefinition = R"j({"name":"send","title":"Send a message",)j"
    R"j("description":"Send a text message to another agent's perch on this machine. It is delivered at once when the agent is listening, else queued in its inbox. The answer says which: status sent or queued; no_perch and empty_message are errors.",)j"
    R"j("inputSchema":{"type":"object","properties":{"to":{"type":"string","description":"The perch id of the agent to write to (the list tool shows them), or PERCH@HOME for a perch of another linked home"},"body":{"type":"string","description":"The message text"},"reply_to":{"type":"string","pattern":"^[0-9a-f]{32}$","description":"The message_id of the message this one answers, as the inbox tool shows it"},"urgent":{"type":"boolean","description":"Show it before the receiver's other new messages (default false)"}},"required":["to","body"],"additionalProperties":false},)j"
    R"j("outputSchema":{"type":"object","properties":{"target":{"type":"string"},"status":{"type":"string","enum":["sent","queued","no_perch","empty_message"]},"queued":{"type":"boolean"}},"required":["target","status","queued"],"additionalProperties":false},)j"
    R"j("annotations":{"title":"Send a message","readOnlyHint":false,"destructiveHint":false,"idempotentHint":false,"openWorldHint":false}})j";

constexpr std::string_view kRingDefinition = R"j({"name":"ring","title":"Ring an agent and wait for the reply",)j"
    R"j("description":"Send a message to another agent's perch and wait up to timeout seconds (default 60) for its first reply, which is returned. Without a reply in time the message stays queued (status queued, reply null).",)j"
    R"j("inputSchema":{"type":"object","properties":{"to":{"type":"string","description":"The perch id of the agent to ring, or PERCH@HOME for a perch of another linked home"},"body":{"type":"string","description":"The message text"},"timeout":{"type":"number","minimum":0,"description":"Seconds to wait for the reply (default 60)"}},"required":["to","body"],"additionalProperties":false},)j"
    R"j("outputSchema":{"type":"object","properties":{"target":{"type":"string"},"status":{"type":"string","enum":["sent_and_replied","queued","no_perch","empty_message"]},"reply":{"type":["string","null"]}},"required":["target","status","reply"],"additionalProperties":false},)j"
    R"j("annotations":{"title":"Ring an agent and wait for the reply","readOnlyHint":false,"destructiveHint":false,"idempotentHint":false,"openWorldHint":false}})j";

constexpr std::string_view kInboxDefinition = R"j({"name":"inbox","title":"Read new messages",)j"
    R"j("description":"The messages other agents sent to this session's perch, urgent ones first, then oldest first; each has a message_id (answer it with the send tool's reply_to) and, when it answers one of yours, re: the first line of that one. Each is returned once and then counts as delivered; with peek true they are only looked at and stay new. wait: seconds to wait for the first message when none is there. limit: at most this many.@PUSH@",)j"
    R"j("inputSchema":{"type":"object","properties":{"peek":{"type":"boolean","description":"Look without marking the messages delivered (default false)"},"wait":{"type":"number","minimum":0,"description":"Seconds to wait for a first message (default 0)"},"limit":{"type":"integer","minimum":1,"maximum":1000,"description":"At most this many messages"}},"additionalProperties":false},)j"
    R"j("outputSchema":{"type":"object","properties":{"messages":{"type":"array","items":{"type":"object","properties":{"id":{"type":"integer"},"from":{"type":"string"},"body":{"type":"string"},"created_at":{"type":"integer"},"message_id":{"type":["string","null"]},"reply_to":{"type":["string","null"]},"re":{"type":["string","null"]},"urgent":{"type":"boolean"}},"required":["id","from","body","created_at","message_id","reply_to","re","urgent"],"additionalProperties":false}}},"required":["messages"],"additionalProperties":false},)j"
    R"j("annotations":{"title":"Read new messages","readOnlyHint":false,"destructiveHint":false,"idempotentHint":false,"openWorldHint":false}})j";

constexpr std::string_view kListDefinition = R"j({"name":"list","title":"List the perches",)j"
    R"j("description":"The agents' perches on this machine: online ones (an agent is there) and offline ones, with how many messages wait for each.",)j"
    R"j("inputSchema":{"type":"object","properties":{},"additionalProperties":false},)j"
    R"j("outputSchema":{"type":"object","properties":{"online":{"$ref":"#/$defs/perches"},"offline":{"$ref":"#/$defs/perches"}},"required":["online","offline"],"additionalProperties":false,)j"
    R"j("$defs":{"perches":{"type":"array","items":{"type":"object","properties":{"id":{"type":"string"},"pending":{"type":"integer","minimum":0},"state":{"type":"string"},"online":{"type":"boolean"},"is_live":{"type":"boolean"}},"required":["id","pending","state","online","is_live"],"additionalProperties":false}}}},)j"
    R"j("annotations":{"title":"List the perches","readOnlyHint":true,"openWorldHint":false}})j";

constexpr std::string_view kWhoamiDefinition = R"j({"name":"whoami","title":"This session's perch",)j"
    R"j("description":"The perch id other agents use to write to this session, and whether its agent counts as live.",)j"
    R"j("inputSchema":{"type":"object","properties":{},"additionalProperties":false},)j"
    R"j("outputSchema":{"type":"object","properties":{"lumo_id":{"type":"string"},"is_live":{"type":"boolean"}},"required":["lumo_id","is_live"],"additionalProperties":false},)j"
    R"j("annotations":{"title":"This session's perch","readOnlyHint":true,"openWorldHint":false}})j";

constexpr std::string_view kStatusDefinition = R"j({"name":"status","title":"How far sent messages got",)j"
    R"j("description":"The messages this session's perch sent (the 20 newest, or every recipient of one message_id) and how far each got at its recipient: stored (waiting in its inbox), delivered (shown to its agent), acknowledged (it acknowledged or answered), expired, or unknown (its inbox cannot be read, or its agent keeps no message ids).",)j"
    R"j("inputSchema":{"type":"object","properties":{"message_id":{"type":"string","pattern":"^[0-9a-f]{32}$","description":"One sent message's id (default: the 20 newest)"}},"additionalProperties":false},)j"
    R"j("outputSchema":{"type":"object","properties":{"sent":{"type":"array","items":{"type":"object","properties":{"message_id":{"type":"string"},"to":{"type":"string"},"state":{"type":"string","enum":["stored","delivered","shown_in_part","acknowledged","expired","queued","undeliverable","unknown"]},"sent_at":{"type":"string"},"reply_to":{"type":["string","null"]},"urgent":{"type":"boolean"},"ttl_seconds":{"type":"integer"},"body":{"type":"string"},"reason":{"type":["string","null"]}},"required":["message_id","to","state","sent_at","reply_to","urgent","ttl_seconds","body","reason"],"additionalProperties":false}}},"required":["sent"],"additionalProperties":false},)j"
    R"j("annotations":{"title":"How far sent messages got","readOnlyHint":true,"openWorldHint":false}})j";

constexpr std::array<Tool, 6> kTools{{
    {"send", kSendDefinition, send_tool},
    {"ring", kRingDefinition, ring_tool},
    {"inbox", kInboxDefinition, inbox_tool},
    {"status", kStatusDefinition, status_tool},
    {"list", kListDefinition, list_tool},
    {"whoami", kWhoamiDefinition, whoami_tool},
}};

std::string listed(bool notices) {
  std::string out = "[";
  for (const Tool& tool : kTools) {
    std::string definition(tool.definition);
    const std::string_view mark = "@PUSH@";
    if (const auto at = definition.find(mark); at != std::string::npos) {
      definition.replace(at, mark.size(),
                         notices ? " The session is told when new messages arrive; they wait here until read."
                                 : " New messages are not pushed into this session: they wait here until read.");
    }
    out += (out.size() > 1 ? "," : "") + definition;
  }
  return out + "]";
}

}  // namespace

const std::string& tool_list_json(bool notices) {
  static const std::string kNoticed = listed(true);
  static const std::string kWaiting = listed(false);
  return notices ? kNoticed : kWaiting;
}

bool tool_exists(std::string_view name) {
  return std::ranges::any_of(kTools, [&](const Tool& tool) { return tool.name == name; });
}

bool tool_needs_perch(std::string_view name) { return tool_exists(name) && name != "list"; }

std::string new_mail_notice_json(const std::vector<SpoolMessage>& messages) {
  std::vector<std::string> senders;
  std::size_t urgent = 0;
  for (const SpoolMessage& message : messages) {
    const std::string from = message.from_id.empty() ? "an unnamed sender" : message.from_id;
    if (std::ranges::find(senders, from) == senders.end()) senders.push_back(from);
    if (message.envelope.urgent) ++urgent;
  }
  std::string from;
  for (std::size_t i = 0; i < senders.size(); ++i) {
    from += (i == 0 ? "" : i + 1 == senders.size() ? " and " : ", ") + senders[i];
  }
  const std::size_t count = messages.size();
  std::string content = std::to_string(count) + (count == 1 ? " new message" : " new messages") + " from " + from;
  if (urgent > 0) content += " (" + std::to_string(urgent) + " urgent)";
  content += "; read " + std::string(count == 1 ? "it" : "them") + " with the inbox tool.";
  std::string senders_text;
  for (const std::string& sender : senders) senders_text += (senders_text.empty() ? "" : ",") + sender;
  return R"j({"content":)j" + json_text(content) + R"j(,"meta":{"count":)j" + json_text(std::to_string(count)) +
         R"j(,"from":)j" + json_text(senders_text) + "}}";
}

bool tool_may_wait(std::string_view name, const json::Value& arguments) {
  if (name == "ring") return true;
  if (name != "inbox" || !arguments.is_object()) return false;
  const auto wait = arguments.find("wait");
  return wait != arguments.end() && wait->is_number() && wait->get<double>() > 0;
}

Result<void> call_tool(const ToolContext& context, std::string_view name, const json::Value& arguments,
                       const Deliver& deliver) {
  for (const Tool& tool : kTools) {
    if (tool.name == name) {
      tool.run(context, arguments, deliver);
      return {};
    }
  }
  return fail("no tool named " + json_text(name));
}

}  // namespace lumo::mcp
