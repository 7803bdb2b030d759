#include "common/core/ring.hpp"

#include "common/unread.hpp"
#include "common/membership.hpp"
#include "common/perch.hpp"
#include "common/platform/interrupt.hpp"
#include "common/receiver.hpp"

namespace lumo {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<RingStatus> early_status(SendStatus status) {
  switch (status) {
    case SendStatus::NoPerch: return RingStatus::NoPerch;
    case SendStatus::EmptyMessage: return RingStatus::EmptyMessage;
    case SendStatus::Sent:
    case SendStatus::Queued: break;
  }
  return std::nullopt;
}

Result<RingReport> shown(RingReport report, const ShowRing& show) {
  if (!show(report)) return fail("cannot write to standard output");
  return report;
}

}  // namespace

Result<RingReport> ring(const Home& home, const RingRequest& request, const ShowRing& show) {
  const fs::Path& sender_dir = request.sender.dir;
  if (perch_dir_is_link(sender_dir)) return fail("the perch directory of the sender is a link to elsewhere");
  platform::catch_stop_requests();
  // The stores' waits before the reply is awaited end within the ring's own time.
  const Deadline asking = Deadline::after(request.timeout);
  // Listening before sending, so that even an immediate reply comes straight
  // here; the reply is this ring's, whoever else in the process reads the
  // perch's mail. A reply arrives after the question: mail the target sent
  // before is not one.
  Receiver::Waiter waiter(Receiver::open(home, request.sender), request.notice);
  Spool own(sender_dir);
  TRY_ASSIGN(const std::int64_t asked_after, newest_message_id(own, asking));
  waiter.expect_reply(request.target, asked_after);

  auto reports = send_to_each(home, SendRequest{{request.target}, request.sender.id, request.message, request.envelope,
                                                request.link, asking.capped(kSendLimit)});
  if (!reports) return std::unexpected(reports.error());
  const SendReport* sent = &reports->front();
  if (sent->error) return fail(*sent->error);
  if (const auto status = early_status(sent->outcome.status)) {
    return shown({{request.target, *status, std::nullopt}, sent->delivery}, show);
  }

  const auto until = Clock::now() + request.timeout;
  const Deadline waiting = Deadline::at_time(until);
  std::optional<RingReport> replied;
  for (;;) {
    auto taken = waiter.take_reply([&](const std::vector<SpoolMessage>& reply) {
      replied = RingReport{{request.target, RingStatus::SentAndReplied, reply.front().body}, sent->delivery};
      return show(*replied);
    }, waiting);
    if (!taken) return std::unexpected(taken.error());
    if (*taken > 0) return *replied;
    // Other messages may keep the marker set; only a stored frame, a reply
    // set aside or a look at the spool counts here.
    if (!waiter.wait(until, /*heed_marker=*/false, request.stop)) break;
  }
  return shown({{request.target, RingStatus::Queued, std::nullopt}, sent->delivery}, show);
}

}  // namespace lumo
