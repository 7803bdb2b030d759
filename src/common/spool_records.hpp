#pragma once

// Conversations in the spools: where a message got, and what a perch sent
// (see common/spool.hpp).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/spool.hpp"

namespace lumo {

// How far a message got, read from its receiver's spool: stored (waiting, or
// taken by a reader that has not shown it yet), delivered (shown to the
// receiving agent), acknowledged (the receiver said so, or answered it),
// expired (never shown, and now never will be). Unknown: the spool cannot be
// read, or holds no row of that id (an agent that keeps no ids took it, or
// the row was drained). For a perch of another linked home: queued (in this
// home's outbox or on the server, not yet stored there) and undeliverable
// (the other home refused it, with a reason); stored as above.
// Shown in part: a reader showed the start of a long message and how to see
// the rest; no reader takes it again, and it counts as delivered once the
// rest is shown (claim_row, then confirm_claimed).
enum class Receipt { Unknown, Stored, Delivered, Acknowledged, Expired, Queued, Undeliverable, ShownInPart };
std::string_view receipt_word(Receipt receipt);

// A row as a conversation shows it: the message and where it got.
struct ThreadRow {
  SpoolMessage message;
  Receipt receipt = Receipt::Unknown;
};

// The rows of the spool that carry an id, oldest first, with their receipt
// as this spool tells it (a reply found here does not count). No spool:
// none, and none is created.
Result<std::vector<ThreadRow>> rows_with_ids(Spool& spool, const Deadline& deadline = Deadline::none());

// Where the message `message_id` got in the spool of its receiver: the
// row's state; Acknowledged also when `answered` holds. No spool or no row:
// Unknown. Nothing is created.
Result<Receipt> receipt_of(Spool& receiver, std::string_view message_id,
                           const Deadline& deadline = Deadline::none());
// The same for several messages, in the order of `message_ids`.
Result<std::vector<Receipt>> receipts_of(Spool& spool, std::span<const std::string> message_ids,
                                         const Deadline& deadline = Deadline::none());
// A number that changes whenever another connection commits a change to the
// spool (SQLite's data version).
Result<std::int64_t> others_changes(Spool& spool, const Deadline& deadline = Deadline::none());

// Marks the message `message_id` of this spool acknowledged at `when_ms`
// (milliseconds since the epoch), unless it was already; false when the
// spool holds no message of that id. Nothing is created.
Result<bool> acknowledge_message(Spool& spool, std::string_view message_id, std::int64_t when_ms,
                                 const Deadline& deadline = Deadline::none());

// Whether the spool holds a message from `from_id` that answers `message_id`.
Result<bool> has_answer(Spool& spool, std::string_view message_id, std::string_view from_id,
                        const Deadline& deadline = Deadline::none());

// One message a perch sent, as its sender's spool records it (table `sent`),
// so that the sender can tell where it went and how far it got.
struct SentRecord {
  std::string message_id;
  std::string to_id;
  std::string body;
  std::string reply_to;
  std::int64_t sent_ms = 0;
  std::int64_t ttl_seconds = 0;
  bool urgent = false;
  std::string route;  // "direct", "spool", or "direct-plain" (to an agent that keeps no ids)
};

// A message of the perch's own spool that what it sent answers, and when.
struct Answered {
  std::string message_id;
  std::int64_t when_ms = 0;
};

// Records what the perch sent in its own spool (made when missing: the perch
// directory must exist), and marks the message it answered, if any,
// acknowledged (as acknowledge_message): one transaction, one commit.
Result<void> record_sent(Spool& sender, const std::vector<SentRecord>& records,
                         const std::optional<Answered>& answered = std::nullopt,
                         const Deadline& deadline = Deadline::none());

// What the perch sent, newest first: every record of `message_id`, or the
// newest `limit` records when no id is given. No spool or no record: none.
Result<std::vector<SentRecord>> sent_records(Spool& sender, std::optional<std::string_view> message_id,
                                             std::int64_t limit = 50, const Deadline& deadline = Deadline::none());

// The body of a message: one this perch sent (its sent records) or one it
// holds; none when neither knows the id.
// Nothing is created.
Result<std::optional<std::string>> body_of(Spool& spool, std::string_view message_id,
                                           const Deadline& deadline = Deadline::none());

}  // namespace lumo
