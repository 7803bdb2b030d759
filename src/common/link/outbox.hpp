#pragma once

// The link's outbox: mail for perches of other homes, committed here before
// it is published and deleted only once the server has acknowledged it; and
// what the sender knows of each such message since (its receipt). One SQLite
// file in the home's link directory, written by senders and by the link.

#include <cstdint>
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

// The states of a message for another home, in the order they are reached;
// Undeliverable is final, with a reason.
enum class RemoteState { Queued, Published, Stored, Undeliverable };
std::string_view remote_state_word(RemoteState state);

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

class Outbox {
 public:
  // Opens (creating when asked) the outbox of `path`; none when it is
  // missing and not to be created.
  static Result<Outbox> open(const fs::Path& path);
  static Result<std::optional<Outbox>> open_existing(const fs::Path& path);

  // Commits the message and its receipt, Queued, in one transaction.
  Result<void> queue(const OutgoingMail& mail);
  // The oldest messages not yet published, at most `limit`.
  Result<std::vector<OutgoingMail>> waiting(std::int64_t limit);
  Result<std::int64_t> waiting_count();
  // The server has these messages: they leave the outbox and their receipts
  // say Published, in one transaction.
  Result<void> published(std::span<const OutgoingMail> mails);
  // Receipts from the receiving homes, in one transaction; a state never goes back.
  Result<void> record(std::span<const ArrivedReceipt> receipts);
  Result<std::optional<RemoteReceipt>> receipt(std::string_view message_id, std::string_view recipient);

  Outbox(Outbox&&) noexcept = default;
  Outbox& operator=(Outbox&&) noexcept = default;

 private:
  explicit Outbox(sqlite::Database db) : db_(std::move(db)) {}
  static Result<Outbox> prepared(sqlite::Database db);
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
