#pragma once

// The queue of a spool: storing messages, claiming and marking them for a
// reader, counting and draining them (see common/spool.hpp).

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

// Queues a message that never expires and then writes the `.has-messages`
// marker; a marker that cannot be written does not fail the call.
// `stored` (when given) runs as soon as the row is committed, before the
// marker is written: a receiver confirms there.
Result<void> enqueue_message(Spool& spool, std::string_view from_id, std::string_view body,
                             const std::function<void()>& stored = {}, const Deadline& deadline = Deadline::none());

// What queueing a message with an envelope did: stored it, or found it
// stored already (a message with the same id is in the spool).
struct Stored {
  bool duplicate = false;
};

// Queues a message with its envelope (its lifetime, urgency, the message it
// answers); a message whose id the spool holds already is not stored again,
// and then no marker is written. `stored` runs once the row is committed or
// found, as above.
Result<Stored> enqueue_message(Spool& spool, std::string_view from_id, std::string_view body,
                               const Envelope& envelope, const std::function<void()>& stored = {},
                               const Deadline& deadline = Deadline::none());

// Several messages with their envelopes (each with an id), queued in one
// transaction: one commit for all, after which the marker is written once
// when any of them was new. The answers are in the order of `messages`.
struct QueuedMessage {
  std::string from_id;
  std::string_view body;
  Envelope envelope;
};
Result<std::vector<Stored>> enqueue_messages(Spool& spool, const std::vector<QueuedMessage>& messages);

// Messages not yet delivered and not expired at this second.
Result<std::int64_t> pending_count(Spool& spool, const Deadline& deadline = Deadline::none());

Result<SpoolStats> spool_stats(Spool& spool, const Deadline& deadline = Deadline::none());


// Which pending messages a claim takes: all, or only those from one sender,
// or only those stored after the row `after_id`, at most `limit` of them
// (oldest first).
struct ClaimFilter {
  std::optional<std::string> from_id;
  std::optional<std::int64_t> limit;
  std::int64_t after_id = 0;
};

// The id of the newest row (0 when there is none, or no spool: none is
// created). Rows are numbered in the order they were stored, and a number is
// never given twice, so every row stored later has a larger id.
Result<std::int64_t> newest_message_id(Spool& spool, const Deadline& deadline = Deadline::none());

// Pending messages, urgent ones first, each group oldest first; nothing is marked. Texts that are not
// valid UTF-8 are shown with U+FFFD.
Result<std::vector<SpoolMessage>> pending_messages(Spool& spool, const Deadline& deadline = Deadline::none());

// In one transaction: returns the claims of readers that are no longer alive
// to waiting, then claims the pending messages the filter selects for the
// reader `reader_pid` and returns them, oldest first.
Result<std::vector<SpoolMessage>> claim_pending(Spool& spool, std::uint32_t reader_pid,
                                                const ClaimFilter& filter = {},
                                                const Deadline& deadline = Deadline::none());

// Marks rows this reader claimed as delivered, or returns them to waiting.
Result<void> confirm_claimed(Spool& spool, std::uint32_t reader_pid, const std::vector<std::int64_t>& ids,
                            const Deadline& deadline = Deadline::none());
// The value of `delivered` for a message shown in part.
inline constexpr std::int64_t kDeliveredInPart = 2;
// Marks rows this reader claimed as shown in part: no reader takes them
// again, and claim_row claims them to show the rest.
Result<void> mark_shown_in_part(Spool& spool, std::uint32_t reader_pid, const std::vector<std::int64_t>& ids,
                                const Deadline& deadline = Deadline::none());
// Claims the row `id` (waiting, or shown in part) for the reader; none when
// no such row is there.
Result<std::optional<SpoolMessage>> claim_row(Spool& spool, std::uint32_t reader_pid, std::int64_t id,
                                              const Deadline& deadline = Deadline::none());
Result<void> release_claimed(Spool& spool, std::uint32_t reader_pid, const std::vector<std::int64_t>& ids,
                            const Deadline& deadline = Deadline::none());

// Deletes the delivered rows and the expired ones that nobody has claimed,
// and answers how many. Waiting and claimed rows stay. A perch without a
// spool has nothing to drain; no spool is created for it.
Result<std::int64_t> drain_spool(Spool& spool, const Deadline& deadline = Deadline::none());

}  // namespace lumo
