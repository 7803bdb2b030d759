#include "common/core/inbox.hpp"

#include <nlohmann/json.hpp>
#include <ostream>

#include "common/core/mail_wait.hpp"
#include "common/unread.hpp"
#include "common/core/conversation.hpp"
#include "common/perch.hpp"
#include "common/platform/interrupt.hpp"
#include "common/platform/process.hpp"
#include "common/receiver.hpp"
#include "common/util/display.hpp"
#include "common/util/utc_time.hpp"

namespace lumo {
namespace {

using Clock = std::chrono::steady_clock;

// Writes one batch in the form the options ask for; true when it all got out.
// The messages answered are looked up in the reader's spool, opened once for
// the whole reading.
bool write_batch(const Home& home, Spool& spool, std::ostream& out, const InboxOptions& options,
                 const std::vector<SpoolMessage>& batch) {
  const auto json = [&](const SpoolMessage& message) {
    return message_json(message, answered_line(home, spool, message));
  };
  if (options.json && !options.follow) {
    out << "[";
    for (std::size_t i = 0; i < batch.size(); ++i) out << (i > 0 ? "," : "") << json(batch[i]);
    out << "]\n";
  } else {
    for (const SpoolMessage& message : batch) {
      if (options.json) {
        out << json(message) << "\n";
      } else {
        out << message_for_reader(home, spool, message);
      }
    }
  }
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

std::string message_json(const SpoolMessage& message, const std::optional<std::string>& re) {
  const auto text_or_null = [](const std::string& text) {
    return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
  };
  const nlohmann::ordered_json object{{"id", message.id},
                                      {"from", message.from_id},
                                      {"body", message.body},
                                      {"created_at", message.created_at},
                                      {"message_id", text_or_null(message.envelope.id)},
                                      {"reply_to", text_or_null(message.envelope.reply_to)},
                                      {"re", re ? nlohmann::ordered_json(*re) : nlohmann::ordered_json(nullptr)},
                                      {"urgent", message.envelope.urgent}};
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::size_t> inbox(const Home& home, const Perch& perch, const InboxOptions& options, std::ostream& out,
                          const Receiver::Notice& notice) {
  TRY(require_perch_dir(home, perch));
  platform::catch_stop_requests();
  const bool waits = options.follow || options.wait.has_value();
  std::optional<Receiver::Waiter> waiter;
  if (waits) waiter.emplace(Receiver::open(home, perch), notice);
  MailWait wait;
  wait.peek = options.peek;
  wait.until = options.follow ? Clock::time_point::max()
                              : Clock::now() + options.wait.value_or(std::chrono::milliseconds{0});
  Spool answered(perch.dir);
  const ShowMessages show = [&](const std::vector<SpoolMessage>& batch) {
    if (!write_batch(home, answered, out, options, batch)) return false;
    for (const SpoolMessage& m : batch) wait.after_id = std::max(wait.after_id, m.id);
    return true;
  };
  std::size_t shown = 0;
  for (;;) {
    TRY_ASSIGN(const std::size_t batch, await_mail(perch, waiter ? &*waiter : nullptr, wait, show));
    shown += batch;
    if (batch == 0 || !options.follow) break;
  }
  if (shown == 0 && options.json && !options.follow) {
    out << "[]\n";
    out.flush();
    if (!out) return fail("cannot write to standard output");
  }
  return shown;
}

Result<void> show_whole(const Home& home, const Perch& perch, std::int64_t id, bool json, std::ostream& out) {
  TRY(require_perch_dir(home, perch));
  if (fs::kind(perch.dir / kSpoolName) == fs::Kind::Absent) {
    return fail("no message " + std::to_string(id) + " waits for " + quoted_for_terminal(perch.id));
  }
  Spool spool(perch.dir);
  const std::uint32_t reader = platform::current_pid();
  TRY_ASSIGN(const std::optional<SpoolMessage> message, claim_row(spool, reader, id));
  if (!message) {
    return fail("no message " + std::to_string(id) + " waits for " + quoted_for_terminal(perch.id) +
                " (it was shown whole already, or never came)");
  }
  if (json) {
    out << message_json(*message, answered_line(home, spool, *message)) << "\n";
  } else {
    out << message_for_reader(home, spool, *message);
  }
  out.flush();
  if (!out) {
    (void)release_claimed(spool, reader, {message->id});
    return fail("cannot write to standard output");
  }
  return confirm_claimed(spool, reader, {message->id});
}

Result<std::int64_t> drain(const Home& home, const Perch& perch) {
  TRY(require_perch_dir(home, perch));
  Spool spool(perch.dir);
  return drain_spool(spool);
}

}  // namespace lumo
