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
  Arguments(const json::Value& given, std::span<const form::Shape> known) : given_(given), known_(known) {
    if (given_.is_null()) return;
    if (!given_.is_object()) {
      problem_ = "the arguments must be a JSON object";
      return;
    }
    for (const auto& [key, value] : given_.items()) {
      if (shape(key) == nullptr) {
        problem_ = "unknown argument " + json_text(key) + "; this tool takes " + listing(known);
        return;
      }
    }
  }

  const std::optional<std::string>& problem() const { return problem_; }

  std::optional<std::string> text(const char* name) {
    const json::Value* value = find(name);
    if (value == nullptr) {
      const form::Shape* known = shape(name);
      if (known != nullptr && known->required) note(std::string("the argument \"") + name + "\" is required");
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

  // A whole number from 1 to the shape's maximum.
  std::optional<std::int64_t> count(const char* name) {
    const json::Value* value = find(name);
    if (value == nullptr) return std::nullopt;
    const form::Shape* known = shape(name);
    const std::int64_t most = known != nullptr && known->maximum ? *known->maximum : 1;
    const auto number = json::as_unsigned(*value, static_cast<std::uint64_t>(most));
    if (!number || *number == 0) {
      note(std::string("the argument \"") + name + "\" must be a whole number from 1 to " + std::to_string(most));
      return std::nullopt;
    }
    return static_cast<std::int64_t>(*number);
  }

 private:
  static std::string listing(std::span<const form::Shape> known) {
    if (known.empty()) return "no arguments";
    std::string out;
    for (const form::Shape& shape : known) out += (out.empty() ? "" : ", ") + json_text(shape.name);
    return out;
  }
  const form::Shape* shape(std::string_view name) const {
    for (const form::Shape& shape : known_) {
      if (shape.name == name) return &shape;
    }
    return nullptr;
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
  std::span<const form::Shape> known_;
  std::optional<std::string> problem_;
};

std::string bad_arguments(const std::string& problem, std::string_view tool) {
  return "Bad arguments for " + std::string(tool) + ": " + problem + ".";
}

std::string no_perch_sentence(std::string_view target) {
  return "No perch named " + json_text(target) + " on this machine. Call the list tool to see the perches.";
}

constexpr std::string_view kEmptySentence = "Nothing was sent: the message is empty.";

// ---------------------------------------------------------------- the arguments of each tool

using form::Shape;
using form::Type;

constexpr std::string_view kMessageIdPattern = "^[0-9a-f]{32}$";

// What a send names: the targets, the message's body and its envelope.
const Shape kSendArguments[] = {
    {"to", Type::String,
     "The perch id of the agent to write to (the list tool shows them), or PERCH@HOME for a perch of another "
     "linked home"},
    {"body", Type::String, "The message text"},
    {.name = "reply_to", .type = Type::String,
     .description = "The message_id of the message this one answers, as the inbox tool shows it", .required = false,
     .pattern = kMessageIdPattern},
    {.name = "urgent", .type = Type::Boolean,
     .description = "Show it before the receiver's other new messages (default false)", .required = false},
};

const Shape kRingArguments[] = {
    {"to", Type::String, "The perch id of the agent to ring, or PERCH@HOME for a perch of another linked home"},
    {"body", Type::String, "The message text"},
    {.name = "timeout", .type = Type::Number, .description = "Seconds to wait for the reply (default 60)",
     .required = false, .minimum = 0, .maximum = kMaxWaitSeconds},
};

const Shape kInboxArguments[] = {
    {.name = "peek", .type = Type::Boolean, .description = "Look without marking the messages delivered (default false)",
     .required = false},
    {.name = "wait", .type = Type::Number, .description = "Seconds to wait for a first message (default 0)",
     .required = false, .minimum = 0, .maximum = kMaxWaitSeconds},
    {.name = "limit", .type = Type::Integer, .description = "At most this many messages", .required = false,
     .minimum = 1, .maximum = kMaxLimit},
};

const Shape kStatusArguments[] = {
    {.name = "message_id", .type = Type::String, .description = "One sent message's id (default: the 20 newest)",
     .required = false, .pattern = kMessageIdPattern},
};

constexpr std::span<const Shape> kNoArguments{};

// ---------------------------------------------------------------- send

void send_tool(const ToolContext& context, const json::Value& given, const Deliver& deliver) {
  Arguments args(given, kSendArguments);
  const auto to = args.text("to");
  const auto body = args.text("body");
  const auto reply_to = args.text("reply_to");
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
  request.kept = context.kept;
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
  Arguments args(given, kRingArguments);
  const auto to = args.text("to");
  const auto body = args.text("body");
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

// The inbox tool's result: {"messages": [...]}, each message as `inbox --json`
// writes it, the answered ones looked up in the perch's spool.
struct InboxReply {
  const Home& home;
  Spool& reader;
  const std::vector<SpoolMessage>& messages;
};

std::string inbox_entry_items() { return form::object_schema(inbox_entry_fields()); }

const form::Field<InboxReply> kInboxReplyFields[] = {
    {{.name = "messages", .type = Type::Array, .description = "The messages, in the order to read them",
      .items = inbox_entry_items},
     [](form::Writer& w, const InboxReply& r) {
       w.out() += '[';
       for (std::size_t i = 0; i < r.messages.size(); ++i) {
         if (i > 0) w.out() += ',';
         const auto re = answered_line(r.home, r.reader, r.messages[i]);
         w.object(InboxEntry{r.messages[i], re}, inbox_entry_fields());
       }
       w.out() += ']';
     }},
};

form::Fields<InboxReply> inbox_reply_fields() { return kInboxReplyFields; }

std::string messages_json(const ToolContext& context, const std::vector<SpoolMessage>& messages) {
  Spool reader(context.perch.dir);
  std::string out;
  form::Writer writer(out, form::Writer::Invalid::Replace);
  writer.object(InboxReply{context.home, reader, messages}, inbox_reply_fields());
  return out;
}

void inbox_tool(const ToolContext& context, const json::Value& given, const Deliver& deliver) {
  Arguments args(given, kInboxArguments);
  const bool peek = args.flag("peek");
  const auto wait = args.seconds("wait", 0);
  const auto limit = args.count("limit");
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

// The status tool's result: {"sent": [...]}, each as `status --json` writes it.
struct StatusReply {
  const std::vector<Delivered>& rows;
};

std::string delivered_items() { return form::object_schema(delivered_fields()); }

const form::Field<StatusReply> kStatusReplyFields[] = {
    {{.name = "sent", .type = Type::Array, .description = "Each recipient of each message, newest first",
      .items = delivered_items},
     [](form::Writer& w, const StatusReply& r) { w.objects(r.rows, delivered_fields()); }},
};

form::Fields<StatusReply> status_reply_fields() { return kStatusReplyFields; }

void status_tool(const ToolContext& context, const json::Value& given, const Deliver& deliver) {
  Arguments args(given, kStatusArguments);
  const auto message_id = args.text("message_id");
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
  std::string structured;
  form::Writer writer(structured, form::Writer::Invalid::Replace);
  writer.object(StatusReply{*rows}, status_reply_fields());
  deliver(outcome_reply(std::move(structured)));
}

// ---------------------------------------------------------------- list, whoami

void list_tool(const ToolContext& context, const json::Value& given, const Deliver& deliver) {
  Arguments args(given, kNoArguments);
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
  Arguments args(given, kNoArguments);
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
  std::string_view title;
  std::string_view description;  // @PUSH@ stands for what the session is told of new mail
  std::span<const Shape> arguments;
  std::string (*output_schema)();
  bool read_only;
  Run run;
};

constexpr std::array<Tool, 6> kTools{{
    {"send", "Send a message",
     "Send a text message to another agent's perch on this machine. It is delivered at once when the agent is "
     "listening, else queued in its inbox. The answer says which: status sent or queued; no_perch and "
     "empty_message are errors.",
     kSendArguments, [] { return form::object_schema(send_fields()); }, false, send_tool},
    {"ring", "Ring an agent and wait for the reply",
     "Send a message to another agent's perch and wait up to timeout seconds (default 60) for its first reply, "
     "which is returned. Without a reply in time the message stays queued (status queued, reply null).",
     kRingArguments, [] { return form::object_schema(ring_fields()); }, false, ring_tool},
    {"inbox", "Read new messages",
     "The messages other agents sent to this session's perch, urgent ones first, then oldest first; each has a "
     "message_id (answer it with the send tool's reply_to) and, when it answers one of yours, re: the first line "
     "of that one. Each is returned once and then counts as delivered; with peek true they are only looked at and "
     "stay new. wait: seconds to wait for the first message when none is there. limit: at most this many.@PUSH@",
     kInboxArguments, [] { return form::object_schema(inbox_reply_fields()); }, false, inbox_tool},
    {"status", "How far sent messages got",
     "The messages this session's perch sent (the 20 newest, or every recipient of one message_id) and how far "
     "each got at its recipient: stored (waiting in its inbox), delivered (shown to its agent), acknowledged (it "
     "acknowledged or answered), expired, or unknown (its inbox cannot be read, or its agent keeps no message "
     "ids).",
     kStatusArguments, [] { return form::object_schema(status_reply_fields()); }, true, status_tool},
    {"list", "List the perches",
     "The agents' perches on this machine: online ones (an agent is there) and offline ones, with how many "
     "messages wait for each.",
     kNoArguments, [] { return form::object_schema(list_fields()); }, true, list_tool},
    {"whoami", "This session's perch",
     "The perch id other agents use to write to this session, and whether its agent counts as live.", kNoArguments,
     [] { return form::object_schema(whoami_fields()); }, true, whoami_tool},
}};

std::string definition(const Tool& tool, bool notices) {
  std::string description(tool.description);
  const std::string_view mark = "@PUSH@";
  if (const auto at = description.find(mark); at != std::string::npos) {
    description.replace(at, mark.size(),
                        notices ? " The session is told when new messages arrive; they wait here until read."
                                : " New messages are not pushed into this session: they wait here until read.");
  }
  std::string out = "{\"name\":" + json_text(tool.name) + ",\"title\":" + json_text(tool.title) +
                    ",\"description\":" + json_text(description) +
                    ",\"inputSchema\":" + form::object_schema(tool.arguments) +
                    ",\"outputSchema\":" + tool.output_schema() + ",\"annotations\":{\"title\":" + json_text(tool.title);
  out += tool.read_only ? ",\"readOnlyHint\":true,\"openWorldHint\":false}}"
                        : ",\"readOnlyHint\":false,\"destructiveHint\":false,\"idempotentHint\":false,"
                          "\"openWorldHint\":false}}";
  return out;
}

std::string listed(bool notices) {
  std::string out = "[";
  for (const Tool& tool : kTools) out += (out.size() > 1 ? "," : "") + definition(tool, notices);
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
