#pragma once

// The link's outbox: mail for perches of other homes, committed here before
// it is published and deleted only once the server has acknowledged it; and
// what the sender knows of each such message since (its receipt). One SQLite
// file in the home's link directory, written by senders and by the link.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/envelope.hpp"
#include "common/error.hpp"
#include "common/link/link_settings.hpp"
#include "common/spool.hpp"
#include "common/util/fs.hpp"

namespace lumo {

struct OutgoingMail {
  std::int64_t row = 0;  // set when read back
  std::string message_id;
  RemotePerch to;
  std::string from_perch;  // the sending perch here, or empty
  std::string body;
  Envelope envelope;
};

// The states of a message for another home. The numbers are kept in the
// outbox file. A state only moves forward, in the order of the numbers except
// for Undeliverable, which is final, with a reason. Expired (not shown before
// its time ran out) comes only after Stored and is final too.
enum class RemoteState {
  Queued = 0,
  Published = 1,
  Stored = 2,
  Undeliverable = 3,
  Delivered = 4,
  Acknowledged = 5,
  Expired = 6
};
std::string_view remote_state_word(RemoteState state);
// The state a receipt's word names ("stored", "delivered", "acknowledged",
// "expired").
std::optional<RemoteState> remote_state_of_word(std::string_view word);

struct RemoteReceipt {
  RemoteState state = RemoteState::Queued;
  std::string reason;  // for Undeliverable
};

// A receipt as it came from the home of `recipient` (PERCH@HOME).
struct ArrivedReceipt {
  std::string message_id;
  std::string recipient;
  RemoteReceipt receipt;
};

// A message another home sent that this home stored in a perch's spool and
// whose further progress (shown to the agent, acknowledged) the sending home
// is still to be told.
struct WatchedMail {
  std::string message_id;
  std::string perch;      // the perch here that holds it
  std::string from_home;  // the home to tell
  RemoteState told = RemoteState::Stored;
  std::int64_t since_ms = 0;  // when it was stored
};

// A message from another home that this home refused, whose sender is
// still to be told why.
struct RefusedMail {
  std::string message_id;
  std::string perch;  // the perch it named
  std::string from_home;
  std::string reason;
};

// A stream the link could not ask about.
inline constexpr std::int64_t kStreamUnknown = -1;

class Outbox {
 public:
  // Opens (creating when asked) the outbox of `path`; none when it is
  // missing and not to be created.
  static Result<Outbox> open(const fs::Path& path);
  static Result<std::optional<Outbox>> open_existing(const fs::Path& path);

  // Commits the message and its receipt, Queued, in one transaction.
  Result<void> queue(const OutgoingMail& mail);
  // The oldest messages not yet published, at most `limit`, of the rows
  // after `after_row`.
  Result<std::vector<OutgoingMail>> waiting(std::int64_t limit, std::int64_t after_row = 0);
  Result<std::int64_t> waiting_count();
  // The server has these messages, in the streams of their homes made at
  // `streams` (the server's time; a home missing there: kStreamUnknown):
  // they wait no more and their receipts say Published, in one
  // transaction. They stay in the outbox until their home says it stored
  // them.
  Result<void> published(std::span<const OutgoingMail> mails,
                         const std::map<std::string, std::int64_t, std::less<>>& streams = {});
  // The receiving homes of published mail not yet stored there, and the
  // streams it went into.
  Result<std::vector<std::pair<std::string, std::int64_t>>> sent_streams();
  // `home`'s stream is now the one made at `stream_made`: what was published
  // into an earlier one of that home and not stored there waits again (a
  // server that lost its store). Answers how many.
  Result<std::int64_t> unsend(std::string_view home, std::int64_t stream_made);
  // Receipts from the receiving homes, in one transaction; a state never
  // goes back. Mail stored or refused there leaves the outbox.
  Result<void> record(std::span<const ArrivedReceipt> receipts);
  Result<std::optional<RemoteReceipt>> receipt(std::string_view message_id, std::string_view recipient);

  // Mail from other homes, stored here, whose senders are to hear how it
  // goes on; a message already watched is left as it is.
  Result<void> watch(std::span<const WatchedMail> mails);
  // Mail the link took from the server, in one transaction: `stored` is
  // watched (its `told` Published until its sender hears "stored"), `refused`
  // kept until its sender is told.
  Result<void> took(std::span<const WatchedMail> stored, std::span<const RefusedMail> refused);
  // Watched mail whose sender has not heard "stored" yet, and refused mail
  // whose sender has not been told; at most `limit` of each.
  Result<std::vector<WatchedMail>> untold_stored(std::int64_t limit);
  Result<std::vector<RefusedMail>> untold_refused(std::int64_t limit);
  Result<void> refusals_told(std::span<const RefusedMail> told);
  // The perches that hold watched mail, and the watched mail of one of them.
  Result<std::vector<std::string>> watched_perches();
  Result<std::vector<WatchedMail>> watched(std::string_view perch);
  // The senders were told `told` of these; mail told Acknowledged or
  // Expired, and mail in `forget`, is watched no longer. One transaction.
  Result<void> told(std::span<const WatchedMail> told, std::span<const WatchedMail> forget);

  Outbox(Outbox&&) noexcept = default;
  Outbox& operator=(Outbox&&) noexcept = default;

 private:
  explicit Outbox(sqlite::Database db) : db_(std::move(db)) {}
  sqlite::Database db_;
};

// The receipt as a sender's status shows it.
Receipt receipt_of_remote(const RemoteReceipt& receipt);

// What the outbox of the home's link knows of the message sent to
// `recipient` (PERCH@HOME); none when it knows nothing or has no outbox.
std::optional<Receipt> remote_receipt(const fs::Path& outbox_path, std::string_view message_id,
                                      std::string_view recipient);
// The same with the reason an undeliverable message was refused.
std::optional<RemoteReceipt> remote_receipt_with_reason(const fs::Path& outbox_path, std::string_view message_id,
                                                        std::string_view recipient);

}  // namespace lumo
