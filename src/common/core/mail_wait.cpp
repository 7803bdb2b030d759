/*
 * Alternates between a look at the perch's mail and a sleep on the waiter, until a look shows
 * something or fails, or the wait ends with 0.
 */
#include "common/core/mail_wait.hpp"

#include <algorithm>

#include "common/platform/interrupt.hpp"

namespace lumo {
namespace {

// One look: the messages the wait asks for, shown.
Result<std::size_t> look(Spool& spool, Receiver* receiver, const MailWait& wait, const ShowMessages& show) {
  if (!wait.peek) {
    const ClaimFilter filter{std::nullopt, wait.limit, 0};
    return receiver ? receiver->take(show, filter) : take_unread(spool, show, filter);
  }
  auto waiting = receiver ? receiver->peek() : peek_unread(spool);
  TRY(waiting);
  // Dropping the ids already shown must come before the limit, or they would use it up: with
  // after_id 5, limit 2 and ids 4 to 8 waiting, 6 and 7 are shown.
  std::erase_if(*waiting, [&](const SpoolMessage& m) { return m.id <= wait.after_id; });
  if (wait.limit && static_cast<std::int64_t>(waiting->size()) > *wait.limit) {
    waiting->resize(static_cast<std::size_t>(*wait.limit));
  }
  if (waiting->empty()) return 0;
  if (!show(*waiting)) return fail("the messages could not be written out");
  return waiting->size();
}

}  // namespace

Result<std::size_t> await_mail(const Perch& perch, Receiver::Waiter* waiter, const MailWait& wait,
                               const ShowMessages& show) {
  Receiver* receiver = waiter ? &waiter->receiver() : nullptr;
  std::optional<Spool> made;
  // `made` lives outside the loop, so every look goes through the same Spool.
  Spool& spool = wait.spool != nullptr ? *wait.spool : made.emplace(perch.dir);
  for (;;) {
    TRY_ASSIGN(const std::size_t shown, look(spool, receiver, wait, show));
    if (shown > 0) return shown;
    // A peeking reader leaves the marker in place, so it cannot go by it.
    if (!waiter || !waiter->wait(wait.until, /*heed_marker=*/!wait.peek, wait.stop)) return 0;
  }
}

}  // namespace lumo
