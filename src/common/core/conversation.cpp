#include "common/core/conversation.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>


#include "common/link/outbox.hpp"
#include "common/platform/interrupt.hpp"
#include "common/util/display.hpp"
#include "common/util/utc_time.hpp"

namespace lumo {
namespace {

constexpr std::chrono::milliseconds kReceiptLook{100};  // between looks at the recipients' spools
constexpr std::int64_t kAllRecords = -1;

// Whether nothing further can come of the message for this recipient: it
// was shown, or it never will be.
bool settled(Receipt receipt) {
  return receipt == Receipt::Delivered || receipt == Receipt::Acknowledged || receipt == Receipt::Expired ||
         receipt == Receipt::Undeliverable;
}

std::optional<fs::Path> perch_dir_of(const Home& home, std::string_view id) {
  if (!is_valid_perch_id(id)) return std::nullopt;
  return locate_perch(home, id).perch.dir;
}

std::int64_t order_ms(const SpoolMessage& message) {
  return message.envelope.sent_ms > 0 ? message.envelope.sent_ms : message.created_at * 1000;
}

}  // namespace

Receipt receipt_for(const Home& home, Spool* sender, std::string_view to_id, std::string_view message_id,
                    const Deadline& deadline) {
  if (to_id.find('@') != std::string_view::npos) {
    if (const auto remote = remote_receipt(link_outbox_path(home), message_id, to_id)) {
      // An answer that came back from the other home acknowledges the message
      // before that home's receipt says so.
      const bool reached = *remote == Receipt::Stored || *remote == Receipt::Delivered;
      if (reached && sender && has_answer(*sender, message_id, to_id, deadline).value_or(false)) {
        return Receipt::Acknowledged;
      }
      return *remote;
    }
  }
  const auto dir = perch_dir_of(home, to_id);
  if (!dir) return Receipt::Unknown;
  Spool receiver(*dir);
  const Receipt stored = receipt_of(receiver, message_id, deadline).value_or(Receipt::Unknown);
  if (stored == Receipt::Acknowledged || !sender) return stored;
  return has_answer(*sender, message_id, to_id, deadline).value_or(false) ? Receipt::Acknowledged : stored;
}

namespace {

// What the perch whose spool is `own` sent, as sent_status tells it.
Result<std::vector<Delivered>> sent_status_in(const Home& home, Spool& own,
                                              std::optional<std::string_view> message_id, std::int64_t limit,
                                              const Deadline& deadline) {
  TRY_ASSIGN(std::vector<SentRecord> records, sent_records(own, message_id, limit, deadline));
  std::vector<Delivered> rows;
  for (SentRecord& record : records) {
    const Receipt receipt = receipt_for(home, &own, record.to_id, record.message_id, deadline);
    std::string reason;
    if (receipt == Receipt::Undeliverable) {
      if (const auto remote = remote_receipt_with_reason(link_outbox_path(home), record.message_id, record.to_id)) {
        reason = remote->reason;
      }
    }
    rows.push_back({std::move(record), receipt, std::move(reason)});
  }
  return rows;
}

}  // namespace

Result<std::vector<Delivered>> sent_status(const Home& home, const Perch& sender,
                                           std::optional<std::string_view> message_id, std::int64_t limit,
                                           const Deadline& deadline) {
  Spool own(sender.dir);
  return sent_status_in(home, own, message_id, limit, deadline);
}

namespace {

using form::Type;
using form::Writer;

// Every word a receipt is told by, in the order the schema lists them.
const std::array<std::string_view, 8> kReceiptWords{
    receipt_word(Receipt::Stored),       receipt_word(Receipt::Delivered), receipt_word(Receipt::ShownInPart),
    receipt_word(Receipt::Acknowledged), receipt_word(Receipt::Expired),   receipt_word(Receipt::Queued),
    receipt_word(Receipt::Undeliverable), receipt_word(Receipt::Unknown)};

const form::Field<Delivered> kDeliveredFields[] = {
    {{"message_id", Type::String}, [](Writer& w, const Delivered& d) { w.text(d.sent.message_id); }},
    {{"to", Type::String, "The recipient's perch id"}, [](Writer& w, const Delivered& d) { w.text(d.sent.to_id); }},
    {{.name = "state", .type = Type::String, .values = kReceiptWords},
     [](Writer& w, const Delivered& d) { w.text(receipt_word(d.receipt)); }},
    {{"sent_at", Type::String, "When it was sent, UTC"},
     [](Writer& w, const Delivered& d) {
       w.text(utc_time_text(std::chrono::system_clock::time_point(std::chrono::milliseconds(d.sent.sent_ms))));
     }},
    {{"reply_to", Type::String, "The id of the message it answered, or null", true},
     [](Writer& w, const Delivered& d) { w.text_or_null(d.sent.reply_to); }},
    {{"urgent", Type::Boolean}, [](Writer& w, const Delivered& d) { w.boolean(d.sent.urgent); }},
    {{"ttl_seconds", Type::Integer, "Its lifetime in seconds; 0: it does not expire"},
     [](Writer& w, const Delivered& d) { w.integer(d.sent.ttl_seconds); }},
    {{"body", Type::String}, [](Writer& w, const Delivered& d) { w.text(d.sent.body); }},
    {{"reason", Type::String, "Why another home refused it, or null", true},
     [](Writer& w, const Delivered& d) { w.text_or_null(d.reason); }},
};

}  // namespace

form::Fields<Delivered> delivered_fields() { return kDeliveredFields; }

std::string sent_status_json(const std::vector<Delivered>& rows) {
  std::string out;
  Writer writer(out, Writer::Invalid::Replace);
  writer.objects(rows, delivered_fields());
  return out;
}

std::vector<Receipt> wait_for_delivery(const Home& home, const std::optional<Perch>& sender,
                                       const std::vector<std::string>& to_ids, std::string_view message_id,
                                       std::chrono::steady_clock::time_point until, std::stop_token stop) {
  std::vector<Receipt> receipts(to_ids.size(), Receipt::Unknown);
  std::optional<Spool> own;
  if (sender) own.emplace(sender->dir);
  // A spool held locked by another writer does not keep the wait past its end.
  const Deadline looking = Deadline::at_time(until);
  for (;;) {
    bool all = true;
    for (std::size_t i = 0; i < to_ids.size(); ++i) {
      if (!settled(receipts[i])) {
        receipts[i] = receipt_for(home, own ? &*own : nullptr, to_ids[i], message_id, looking);
      }
      all = all && settled(receipts[i]);
    }
    const auto now = std::chrono::steady_clock::now();
    if (all || now >= until || stop.stop_requested() || platform::stop_requested()) return receipts;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kReceiptLook, until - now));
  }
}

Result<void> acknowledge(const Home&, const Perch& perch, std::string_view message_id, const Deadline& deadline) {
  Spool spool(perch.dir);
  TRY_ASSIGN(const bool found, acknowledge_message(spool, message_id, now_unix_ms(), deadline));
  if (!found) return fail("perch \"" + perch.id + "\" holds no message " + std::string(message_id));
  return {};
}

Result<std::vector<ThreadMessage>> thread_of(const Home& home, const Perch& perch, std::string_view message_id,
                                             const Deadline& deadline) {
  // Candidates: what came to the perch, what it sent, and (read as the
  // counterparts appear) what it sent as the recipients' spools hold it.
  std::vector<ThreadMessage> candidates;
  Spool spool(perch.dir);
  TRY_ASSIGN(std::vector<ThreadRow> own, rows_with_ids(spool, deadline));
  std::set<std::pair<std::string, std::string>> answered;  // (the message answered, who answered)
  for (ThreadRow& row : own) {
    SpoolMessage& m = row.message;
    if (!m.envelope.reply_to.empty()) answered.emplace(m.envelope.reply_to, m.from_id);
    candidates.push_back({m.envelope.id, m.from_id, perch.id, std::move(m.body), m.envelope.reply_to, order_ms(m),
                          row.receipt});
  }
  TRY_ASSIGN(std::vector<SentRecord> sent, sent_records(spool, std::nullopt, kAllRecords, deadline));
  for (SentRecord& record : sent) {
    candidates.push_back({record.message_id, perch.id, record.to_id, std::move(record.body), record.reply_to,
                          record.sent_ms, Receipt::Unknown});
  }

  // One pass over the records, by id and by reply-to: every message of the
  // thread is reached once from the ids already in it, and each
  // counterpart's spool is read once, when its first message joins.
  std::unordered_map<std::string, std::vector<std::size_t>> by_id;
  std::unordered_map<std::string, std::vector<std::size_t>> by_reply;
  std::unordered_set<std::string> ids;
  std::vector<std::string> pending;  // ids in the thread whose messages are still to be looked up
  std::set<std::string> counterparts_read;
  std::vector<bool> in_thread;
  const auto reach = [&](const std::string& id) {
    if (!id.empty() && ids.insert(id).second) pending.push_back(id);
  };
  std::vector<std::size_t> joined;
  const auto join = [&](std::size_t i) {
    if (in_thread[i]) return;
    in_thread[i] = true;
    joined.push_back(i);
    reach(candidates[i].message_id);
    reach(candidates[i].reply_to);
  };
  const auto index = [&](std::size_t i) {
    in_thread.push_back(false);
    by_id[candidates[i].message_id].push_back(i);
    if (!candidates[i].reply_to.empty()) by_reply[candidates[i].reply_to].push_back(i);
    // A message read late joins at once when its id or its reply-to is in the thread.
    if (ids.contains(candidates[i].message_id) || (!candidates[i].reply_to.empty() && ids.contains(candidates[i].reply_to))) {
      join(i);
    }
  };
  for (std::size_t i = 0; i < candidates.size(); ++i) index(i);
  reach(std::string(message_id));
  while (!pending.empty() || !joined.empty()) {
    while (!pending.empty()) {
      const std::string id = std::move(pending.back());
      pending.pop_back();
      for (const auto* found : {&by_id, &by_reply}) {
        if (const auto it = found->find(id); it != found->end()) {
          for (const std::size_t i : it->second) join(i);
        }
      }
    }
    // The counterparts' spools hold the perch's side of the conversation.
    while (!joined.empty() && pending.empty()) {
      const std::size_t i = joined.back();
      joined.pop_back();
      const std::string other = candidates[i].from_id == perch.id ? candidates[i].to_id : candidates[i].from_id;
      if (other == perch.id || !counterparts_read.insert(other).second) continue;
      const auto dir = perch_dir_of(home, other);
      if (!dir) continue;
      Spool counterpart(*dir);
      auto theirs = rows_with_ids(counterpart, deadline);
      if (!theirs) continue;  // unreadable: the perch's own records still show its side
      for (ThreadRow& row : *theirs) {
        SpoolMessage& m = row.message;
        if (m.from_id != perch.id) continue;
        candidates.push_back({m.envelope.id, m.from_id, other, std::move(m.body), m.envelope.reply_to, order_ms(m),
                              row.receipt});
        index(candidates.size() - 1);
      }
    }
  }

  // One message per id and recipient: the recipient's spool over the
  // sender's record of it.
  std::map<std::pair<std::string, std::string>, ThreadMessage> unique;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!in_thread[i]) continue;
    ThreadMessage& c = candidates[i];
    auto key = std::make_pair(c.message_id, c.to_id);
    auto [at, added] = unique.try_emplace(key, std::move(c));
    if (!added && at->second.receipt == Receipt::Unknown) at->second.receipt = candidates[i].receipt;
  }
  if (unique.empty()) {
    return fail("perch \"" + perch.id + "\" neither holds nor sent a message " + std::string(message_id));
  }
  std::vector<ThreadMessage> thread;
  for (auto& [key, message] : unique) {
    // The perch's own messages: an answer from the recipient acknowledges
    // them. The answers are in the perch's own spool, read above, and the
    // recipient's receipt came with its copy (a recipient whose spool does
    // not hold the message has no receipt of it); a recipient of another
    // home is asked through the link's records.
    if (message.from_id == perch.id && message.receipt != Receipt::Acknowledged) {
      if (message.to_id.find('@') != std::string::npos) {
        const Receipt receipt = receipt_for(home, &spool, message.to_id, message.message_id, deadline);
        if (receipt != Receipt::Unknown) message.receipt = receipt;
      } else if (answered.contains({message.message_id, message.to_id})) {
        message.receipt = Receipt::Acknowledged;
      }
    }
    thread.push_back(std::move(message));
  }
  std::ranges::stable_sort(thread, [](const ThreadMessage& a, const ThreadMessage& b) {
    return a.sent_ms != b.sent_ms ? a.sent_ms < b.sent_ms : a.reply_to.empty() && !b.reply_to.empty();
  });
  return thread;
}

std::optional<std::string> answered_line(const Home& home, Spool& reader, const SpoolMessage& message) {
  const std::string& answered = message.envelope.reply_to;
  if (answered.empty()) return std::nullopt;
  if (auto body = body_of(reader, answered); body && *body) return first_line(**body);
  if (const auto dir = perch_dir_of(home, message.from_id)) {
    Spool sender(*dir);
    if (auto body = body_of(sender, answered); body && *body) return first_line(**body);
  }
  return std::nullopt;
}

std::string message_for_reader(const Home& home, Spool& reader, const SpoolMessage& message) {
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(message.created_at));
  std::string shown = "[" + utc_time_text(when) + "] ";
  shown += message.from_id.empty() ? std::string("(no sender)") : "from " + escape_for_terminal(message.from_id);
  std::vector<std::string> notes;
  if (!message.envelope.id.empty()) notes.push_back("message " + escape_for_terminal(message.envelope.id));
  if (message.envelope.urgent) notes.emplace_back("urgent");
  for (std::size_t i = 0; i < notes.size(); ++i) shown += (i == 0 ? " (" : ", ") + notes[i];
  shown += notes.empty() ? ":\n" : "):\n";
  if (const auto re = answered_line(home, reader, message)) shown += indented_for_terminal("re: " + *re);
  return shown + indented_for_terminal(message.body);
}

std::string first_line(std::string_view text, std::size_t most) {
  text = text.substr(0, text.find('\n'));
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (characters++ == most) return std::string(text.substr(0, i)) + "\u2026";
  }
  return std::string(text);
}

Result<std::vector<ThreadMessage>> conversation_of(const Home& home, const Perch& perch, std::size_t limit,
                                                   const Deadline& deadline) {
  std::vector<ThreadMessage> messages;
  Spool spool(perch.dir);
  TRY_ASSIGN(std::vector<ThreadRow> incoming, rows_with_ids(spool, deadline));
  for (ThreadRow& row : incoming) {
    SpoolMessage& m = row.message;
    messages.push_back({m.envelope.id, std::move(m.from_id), perch.id, std::move(m.body), m.envelope.reply_to,
                        m.envelope.sent_ms > 0 ? m.envelope.sent_ms : m.created_at * 1000, row.receipt});
  }
  TRY_ASSIGN(std::vector<Delivered> outgoing,
             sent_status_in(home, spool, std::nullopt, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)),
                            deadline));
  for (Delivered& d : outgoing) {
    messages.push_back({std::move(d.sent.message_id), perch.id, std::move(d.sent.to_id), std::move(d.sent.body),
                        std::move(d.sent.reply_to), d.sent.sent_ms, d.receipt});
  }
  std::stable_sort(messages.begin(), messages.end(),
                   [](const ThreadMessage& a, const ThreadMessage& b) { return a.sent_ms < b.sent_ms; });
  if (messages.size() > limit) messages.erase(messages.begin(), messages.end() - static_cast<std::ptrdiff_t>(limit));
  return messages;
}

}  // namespace lumo
