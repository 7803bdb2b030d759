#pragma once

// Conversations: where a sent message got (its receipt), acknowledging a
// message, and the thread of messages that answer one another between a perch
// and the perches it talks with. Everything is read from the spools on this
// machine; nothing asks the receiving agent's process.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/deadline.hpp"
#include "common/error.hpp"
#include "common/lumery.hpp"
#include "common/outcomes.hpp"
#include "common/perch.hpp"
#include "common/spool.hpp"

namespace lumo {

// The whole of one look at what a perch sent (`status`), and of one look at
// a conversation (a thread): spools held locked by other writers end it
// after this, not after a busy time-out per spool it reads.
inline constexpr std::chrono::seconds kStatusLimit{8};
inline constexpr std::chrono::seconds kThreadLimit{8};

// Where one message got at one recipient. `sender` is the sending perch's
// spool when there is one: an answer from the recipient found there counts
// as an acknowledgement. The spools' waits for locks end within `deadline`.
Receipt receipt_for(const Home& home, Spool* sender, std::string_view to_id, std::string_view message_id,
                    const Deadline& deadline = Deadline::none());

// One recipient of a sent message and where the message got there.
struct Delivered {
  SentRecord sent;
  Receipt receipt = Receipt::Unknown;
  std::string reason = {};  // why another home refused it, for Undeliverable
};

// How many of the last records `status` shows when no message is named.
inline constexpr std::int64_t kStatusRows = 20;

// What the perch sent, newest first, with receipts: every recipient of
// `message_id`, or the last `limit` records when no id is given. Every
// spool's wait for a lock ends within `deadline`: a recipient's spool that
// cannot be read then gives an unknown receipt, the perch's own an error.
Result<std::vector<Delivered>> sent_status(const Home& home, const Perch& sender,
                                           std::optional<std::string_view> message_id, std::int64_t limit = kStatusRows,
                                           const Deadline& deadline = Deadline::after(kStatusLimit));

// The records as `status --json` writes them: an array of {message_id, to,
// state, sent_at, reply_to, urgent, ttl_seconds, body}.
std::string sent_status_json(const std::vector<Delivered>& rows);
// The fields of one record of that array.
form::Fields<Delivered> delivered_fields();

// Waits until the message reached at least "delivered" at every recipient,
// or never will (expired, undeliverable), or `until` passed, or a stop was
// requested; answers the receipts as they were last read, in the order of
// `to_ids`. The spools' waits for locks end by `until` too.
std::vector<Receipt> wait_for_delivery(const Home& home, const std::optional<Perch>& sender,
                                       const std::vector<std::string>& to_ids, std::string_view message_id,
                                       std::chrono::steady_clock::time_point until, std::stop_token stop = {});

// The whole of one acknowledgement, however many messages it names: a spool
// held locked by another writer fails it after this, not a busy time-out per
// message.
inline constexpr std::chrono::seconds kAckLimit{8};

// Marks the message `message_id` in the perch's spool acknowledged, the
// spool's waits for locks within `deadline`. Error: the perch holds no
// message of that id, or the spool could not be written in time.
Result<void> acknowledge(const Home& home, const Perch& perch, std::string_view message_id,
                         const Deadline& deadline = Deadline::after(kAckLimit));

// One message of a thread, as the perch sees it.
struct ThreadMessage {
  std::string message_id;
  std::string from_id;
  std::string to_id;
  std::string body;
  std::string reply_to;
  std::int64_t sent_ms = 0;  // the sender's clock; for a row without it, its storing second
  Receipt receipt = Receipt::Unknown;
};

// The conversation `message_id` belongs to, in order: the messages of the
// perch's spool and those it sent (read from the recipients' spools, or its
// own record of them where a recipient's spool does not hold them), linked by
// the messages they answer. Error: neither side knows the id, or the
// perch's spool cannot be read within `deadline` (a counterpart's spool
// that cannot be read then is passed over).
Result<std::vector<ThreadMessage>> thread_of(const Home& home, const Perch& perch, std::string_view message_id,
                                             const Deadline& deadline = Deadline::after(kThreadLimit));

// Everything the perch said and was told, as a person reading along sees it:
// the messages in its spool that carry an id and the messages it sent (one
// per recipient), each with how far it got, the newest `limit` of them,
// oldest first by the sender's clock; the spools' waits within `deadline`, as
// for thread_of.
Result<std::vector<ThreadMessage>> conversation_of(const Home& home, const Perch& perch, std::size_t limit,
                                                   const Deadline& deadline = Deadline::after(kThreadLimit));

// The first line of the message `message_id`, which `message` answers, for
// "re: ..." lines: looked up in the reader's spool and sent records, then in
// the spool of the answer's sender. None when neither knows it.
std::optional<std::string> answered_line(const Home& home, Spool& reader, const SpoolMessage& message);

// A message as its reader is shown it: "[time] from bob (message ID,
// urgent):", then "re: ..." when it answers a message the reader can find,
// then the body; every line escaped for the terminal and indented.
std::string message_for_reader(const Home& home, Spool& reader, const SpoolMessage& message);

// The first line of a text, at most `most` characters (then "…").
std::string first_line(std::string_view text, std::size_t most = 80);

}  // namespace lumo
