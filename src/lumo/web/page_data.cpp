/*
 * Turns the perches, spools and messages of a home into the JSON that the page reads, and carries
 * out its sends and acknowledgements. view_json looks at the home and joins fresh lists with two
 * texts kept in ViewMemory, so the caller has to pass the same memory from call to call for the
 * saving to work. The response functions check what they were given before they act, and answer a
 * failure with a status and an object holding one "error" sentence.
 */
#include "lumo/web/page_data.hpp"

#include <algorithm>
#include <array>

#include "common/envelope.hpp"
#include "common/link/link_settings.hpp"
#include "common/spool.hpp"
#include "common/util/display.hpp"
#include "common/message.hpp"
#include "common/core/conversation.hpp"
#include "common/core/home_view.hpp"
#include "common/core/send.hpp"
#include "lumo/web/guard.hpp"

namespace lumo::web {
namespace {

using Json = nlohmann::ordered_json;

// The JSON text of a value, on one line; texts were made valid by page_text.
std::string dumped(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Response json_response(int status, const Json& value) {
  return Response{status, "application/json", dumped(value), {}};
}

// The sentence may quote what the caller sent, so it passes through page_text like a text from the
// home.
Response refused(int status, std::string sentence) { return json_response(status, Json{{"error", page_text(sentence)}}); }

constexpr std::size_t kConversationMessages = 100;
constexpr std::int64_t kTrafficSeconds = 3600;
// Should divide kTrafficSeconds evenly, since the quotient is the number of bars: 3600 / 300 gives
// 12.
constexpr std::int64_t kTrafficBucket = 300;
constexpr std::int64_t kTrafficEvery = 5;  // seconds between readings of the traffic, at most
constexpr std::int64_t kTrafficLeast = 1;  // ... and at least, when a spool or the perches changed
constexpr std::size_t kTrafficRowsPerSpool = 5000;  // the newest rows of an hour looked at, per spool
// Upper bounds, in seconds, of the bars of the waiting picture; the last bar is longer.
constexpr std::array<std::int64_t, 5> kWaitBounds{1, 10, 60, 600, 3600};

// An unknown agent is reported as such before `online` is consulted.
std::string agent_word(const TopPerch& perch) {
  return perch.agent_unknown ? "unknown" : perch.online ? "running" : "not running";
}

// The messages to and from a perch, oldest first, with how far each got.
Result<Json> conversation(const Home& home, const Perch& perch) {
  auto messages = conversation_of(home, perch, kConversationMessages);
  TRY(messages);
  Json list = Json::array();
  for (const ThreadMessage& m : *messages) {
    list.push_back(Json{{"message_id", m.message_id},
                        {"from", page_text(m.from_id)},
                        {"to", page_text(m.to_id)},
                        {"body", page_text(m.body)},
                        {"reply_to", m.reply_to},
                        {"at_ms", m.sent_ms},
                        {"state", receipt_word(m.receipt)}});
  }
  return list;
}

// Messages per perch in five-minute bars over the last hour, and how long
// the mail read in that hour waited before its reader took it.
std::string traffic_json(const TopView& view, std::int64_t now) {
  const std::int64_t since = now - kTrafficSeconds;
  constexpr std::size_t kBars = kTrafficSeconds / kTrafficBucket;
  Json perches = Json::array();
  // One slot more than there are bounds: the last takes the waits that reach the highest bound.
  std::array<std::int64_t, kWaitBounds.size() + 1> waits{};
  std::int64_t waiting = 0;
  for (const TopPerch& perch : view.perches) {
    Spool spool(perch.dir);
    auto rows = message_timings(spool, since, kTrafficRowsPerSpool);
    // A spool whose timings cannot be read leaves its perch out of the traffic; the other perches
    // are still counted.
    if (!rows) continue;
    std::array<std::int64_t, kBars> bars{};
    for (const MessageTiming& row : *rows) {
      // With now = 10000, since is 6400, and a message created at 7000 falls into bar 600 / 300 =
      // 2.
      const std::int64_t bar = (row.created_at - since) / kTrafficBucket;
      // A message created at exactly `now` would give bar 12, one past the end, so the clamp puts
      // it into bar 11. Times before `since` go into bar 0.
      bars[static_cast<std::size_t>(std::clamp<std::int64_t>(bar, 0, kBars - 1))] += 1;
      if (!row.read) {
        ++waiting;
        continue;
      }
      // Without a read time the wait cannot be known: the message stays in its bar but enters no
      // slot.
      if (row.read_ms <= 0) continue;
      // read_ms is in milliseconds and created_at in whole seconds. A read time that lies before
      // the creation counts as no wait.
      const std::int64_t waited = std::max<std::int64_t>(0, row.read_ms / 1000 - row.created_at);
      // The slot is the number of bounds the wait has reached: 75 seconds reaches 1, 10 and 60 and
      // lands in slot 3, while 3600 or more lands in slot 5.
      std::size_t slot = 0;
      while (slot < kWaitBounds.size() && waited >= kWaitBounds[slot]) ++slot;
      waits[slot] += 1;
    }
    perches.push_back(Json{{"id", page_text(perch.id)}, {"bars", bars}});
  }
  return dumped(Json{{"since", since},
                     {"bar_seconds", kTrafficBucket},
                     {"perches", std::move(perches)},
                     {"wait_bounds", kWaitBounds},
                     {"waits", waits},
                     {"waiting", waiting}});
}

// Parses a JSON object body; a refusal when it is none.
std::variant<json::Value, Response> object_body(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return refused(400, "the body must be a JSON object");
  return std::move(*parsed);
}

}  // namespace

// Updates `memory` in place without a lock, so calls that share one must not overlap.
Result<std::string> view_json(const Home& home, const Perch& me, ViewMemory& memory, std::int64_t now) {
  const std::size_t opened_before = memory.cache.opened();
  auto view = look_at_home(home, memory.cache, now);
  TRY(view);
  // The look opens spools through the cache, so a higher count of openings is the sign that some
  // spool had to be read again.
  const bool spools_changed = memory.cache.opened() != opened_before;
  Json perches = Json::array();
  const std::vector<fs::Path> dirs_before = std::move(memory.dirs);
  // A vector that was moved from has no promised content, hence the explicit clear before it is
  // filled again.
  memory.dirs.clear();
  for (const TopPerch& perch : view->perches) {
    memory.dirs.push_back(perch.dir);
    perches.push_back(Json{{"id", page_text(perch.id)},
                           {"state", page_text(perch.state)},
                           {"agent", agent_word(perch)},
                           {"pending", perch.pending},
                           {"oldest_pending_at", perch.pending > 0 ? perch.oldest_pending_at : 0},
                           {"last_in_at", perch.last_in_at},
                           {"last_out_at", perch.last_out_at}});
  }
  Json recent = Json::array();
  for (const TopMessage& m : view->recent) {
    recent.push_back(Json{{"from", page_text(m.from.empty() ? "?" : m.from)},
                          {"to", page_text(m.to)},
                          {"text", page_text(m.first_line)},
                          {"at", m.created_at},
                          {"state", m.state}});
  }
  // An empty text means never read. A conversation without messages is kept as "[]", which is not
  // empty and so is not read again until a spool changes.
  if (memory.mine.empty() || spools_changed) {
    auto mine = conversation(home, me);
    // Only a fatal error ends the view. After any other the person's conversation shows as an
    // empty list, and the rest of the page still arrives.
    if (!mine && mine.error().fatal) return std::unexpected(mine.error());
    memory.mine = dumped(mine ? *mine : Json::array());
  }
  // Compares the lists in order, so a perch that joined, left or changed its place counts as a
  // change.
  const bool perches_changed = memory.dirs != dirs_before;
  // With traffic_at = 100, a change at 100 waits, a change at 101 is read at once, and at 105 the
  // traffic is read even without one. A negative value means the clock was set back; reading again
  // then keeps the old traffic from standing until the clock catches up.
  const std::int64_t since = now - memory.traffic_at;
  if (memory.traffic.empty() || since >= kTrafficEvery || since < 0 ||
      ((spools_changed || perches_changed) && since >= kTrafficLeast)) {
    memory.traffic = traffic_json(*view, now);
    memory.traffic_at = now;
  }
  std::string text = dumped(Json{{"me", page_text(me.id)}, {"perches", std::move(perches)}, {"recent", std::move(recent)}});
  // Drops the closing brace so that "mine" and "traffic" can be appended without parsing them
  // again. This needs an object that already has members, for the comma, and kept texts that are
  // complete JSON values.
  text.pop_back();  // the texts kept as JSON join the object
  return text + ",\"mine\":" + memory.mine + ",\"traffic\":" + memory.traffic + "}";
}

Response conversation_response(const Home& home, std::string_view id) {
  // A perch of an id that earlier builds let through can still be read.
  if (const auto checked = check_perch_id(id); !checked && !is_earlier_perch_id(id)) {
    return refused(400, quoted_for_terminal(id) + " is not a perch id: " + checked.error().message);
  }
  // The directory is checked before the messages are read, so a well-formed id without a perch
  // gets 404 and not the 500 of a failed read.
  const Perch perch = locate_perch(home, id).perch;
  if (auto there = require_perch_dir(home, perch); !there) return refused(404, there.error().message);
  auto messages = conversation(home, perch);
  if (!messages) return refused(500, messages.error().message);
  return json_response(200, Json{{"id", page_text(perch.id)}, {"messages", std::move(*messages)}});
}

// All fields are checked before the recipients are resolved and the link is made, so a malformed
// request sends nothing. Mistakes in the request answer 400, a failure of the link or of the
// sending as a whole 500.
Response send_response(const Home& home, const Perch& me, std::string_view text) {
  auto parsed = object_body(text);
  if (auto* refusal = std::get_if<Response>(&parsed)) return std::move(*refusal);
  // A reference into `parsed`, as are the iterators below; `parsed` must stay in place while they
  // are used.
  const json::Value& body = std::get<json::Value>(parsed);
  std::vector<std::string> named;
  // "to" may be missing, but when present it must be a list: null is refused too.
  if (const auto to = body.find("to"); to != body.end()) {
    if (!to->is_array()) return refused(400, "\"to\" must be a list of perch ids");
    for (const json::Value& id : *to) {
      if (!id.is_string()) return refused(400, "\"to\" must be a list of perch ids");
      named.push_back(id.get<std::string>());
    }
  }
  const auto all = body.find("all");
  // Only the JSON value true counts. "all": 1 or "all": "true" is treated as absent, and then "to"
  // must name somebody.
  const bool to_all = all != body.end() && all->is_boolean() && all->get<bool>();
  if (!to_all && named.empty()) return refused(400, "name a perch or a group to send to, or send to all");
  const auto message = body.find("body");
  if (message == body.end() || !message->is_string()) return refused(400, "\"body\" must be the message's text");
  auto words = Message::from_body(message->get<std::string>());
  if (!words) return refused(400, words.error().message);
  Envelope envelope;
  // A null "reply_to" means the same as none, so the page may send the field in either case.
  if (const auto reply = body.find("reply_to"); reply != body.end() && !reply->is_null()) {
    if (!reply->is_string() || !is_message_id(reply->get<std::string>())) {
      return refused(400, "\"reply_to\" must be a message id (32 lower-case hexadecimal digits)");
    }
    envelope.reply_to = reply->get<std::string>();
  }
  auto targets = send_recipients(home, named, to_all, me.id);
  if (!targets) return refused(400, targets.error().message);
  // No recipients left is a success with an empty list, answered before a link is made.
  if (targets->empty()) return json_response(200, Json{{"sent", Json::array()}});
  SendRequest request{*targets, me.id, std::move(*words), envelope};
  auto link = link_for_targets(home, request.targets);
  if (!link) return refused(500, link.error().message);
  // The link is chosen from request.targets, so it is set after the request is built and before
  // the request is moved into send_to_each.
  request.link = std::move(*link);
  auto reports = send_to_each(home, std::move(request));
  if (!reports) return refused(500, reports.error().message);
  Json sent = Json::array();
  for (const SendReport& report : *reports) {
    // The answer is 200 even when single recipients failed; each row carries its own status, and
    // an "error" only where there was one.
    Json row{{"target", page_text(report.outcome.target)},
             {"status", std::string(wire_name(report.outcome.status))},
             {"message_id", report.message_id}};
    if (report.error) row["error"] = page_text(*report.error);
    sent.push_back(std::move(row));
  }
  return json_response(200, Json{{"sent", std::move(sent)}});
}

Response ack_response(const Home& home, const Perch& me, std::string_view text) {
  auto parsed = object_body(text);
  if (auto* refusal = std::get_if<Response>(&parsed)) return std::move(*refusal);
  const json::Value& body = std::get<json::Value>(parsed);
  const auto id = body.find("message_id");
  if (id == body.end() || !id->is_string() || !is_message_id(id->get<std::string>())) {
    return refused(400, "\"message_id\" must be a message id (32 lower-case hexadecimal digits)");
  }
  // Whatever the reason an acknowledgement fails, the page gets 404 with that reason as the
  // sentence.
  if (auto acked = acknowledge(home, me, id->get<std::string>()); !acked) return refused(404, acked.error().message);
  return json_response(200, Json{{"acknowledged", id->get<std::string>()}});
}

}  // namespace lumo::web
