#pragma once

// The long-running side of a linked home: it publishes what the outbox holds,
// commits the mail that arrives for this home's perches to their spools
// (acknowledging each to the server only after the commit), and keeps the
// receipts of what this home sent.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/link/link_settings.hpp"
#include "common/link/nats_client.hpp"
#include "common/link/outbox.hpp"
#include "common/lumery.hpp"

namespace lumo {

struct RelayCounts {
  std::uint64_t published = 0;
  std::uint64_t stored = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t undeliverable = 0;
  std::uint64_t receipts = 0;
};

// What the relay tells the person running it, and when it is to stop.
struct RelayHooks {
  std::function<void(const std::string&)> log;  // one line, not yet escaped
  std::function<bool()> stop;
};

class Relay {
 public:
  Relay(const Home& home, const LinkSettings& settings, Outbox outbox)
      : home_(home), settings_(settings), outbox_(std::move(outbox)) {}

  // Publishes the waiting mail in order, each removed from the outbox only
  // after the server acknowledged it; stops at the first failure.
  Result<std::uint64_t> publish_waiting(LinkClient& client, std::int64_t limit);
  // Handles one message of this home's subjects: mail for a perch, or a
  // receipt for mail this home sent. It is acknowledged only once what it
  // carries is committed here and its receipt was published.
  Result<void> take(LinkClient& client, const ArrivedMessage& message);

  const RelayCounts& counts() const { return counts_; }

 private:
  Result<void> take_mail(LinkClient& client, const ArrivedMessage& message, std::string_view token,
                         std::string_view from_home);
  Result<void> take_receipt(const ArrivedMessage& message, std::string_view from_home, bool dead);
  Result<void> answer(LinkClient& client, const ArrivedMessage& message, std::string_view from_home,
                      std::string_view perch, const std::string& message_id, const std::string& reason);

  const Home& home_;
  const LinkSettings& settings_;
  Outbox outbox_;
  RelayCounts counts_;
};

// Runs the link until `hooks.stop` says so: connects (again after a lost
// connection), makes the stream and this home's consumer when missing, and
// relays. Errors: the outbox cannot be opened, or the server refused the
// credentials or a permission (retrying would not help).
Result<RelayCounts> run_link(const Home& home, const LinkSettings& settings, const RelayHooks& hooks);

}  // namespace lumo
