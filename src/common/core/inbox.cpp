/*
 * Shows a perch's messages, as text or JSON, and settles them according to whether the output got
 * out. The inbox reading hands await_mail a callback that writes each batch and reports failure,
 * and loops only when following. Showing one message claims its row, writes it, then confirms the
 * claim or releases it. Answered lines are looked up through the same open spool the messages come
 * from.
 */
#include "common/core/inbox.hpp"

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
  // A single reading can close its array. Following has no known end, so there each message is an
  // object on its own line.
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
  // Flushing before the test lets a failure to write buffered text count too.
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

namespace {

using form::Type;
using form::Writer;

// Pairs each field's description with the function that writes it, so the two are changed
// together. The entries with a trailing true are those whose writer can give null.
const form::Field<InboxEntry> kInboxEntryFields[] = {
    {{"id", Type::Integer, "The message's number in this inbox"},
     [](Writer& w, const InboxEntry& m) { w.integer(m.message.id); }},
    {{"from", Type::String, "The sender's perch id"}, [](Writer& w, const InboxEntry& m) { w.text(m.message.from_id); }},
    {{"body", Type::String, "The message text"}, [](Writer& w, const InboxEntry& m) { w.text(m.message.body); }},
    {{"created_at", Type::Integer, "When it was stored, in seconds since 1970"},
     [](Writer& w, const InboxEntry& m) { w.integer(m.message.created_at); }},
    {{"message_id", Type::String, "Its id, for reply_to; null when its sender gave none", true},
     [](Writer& w, const InboxEntry& m) { w.text_or_null(m.message.envelope.id); }},
    {{"reply_to", Type::String, "The id of the message it answers, or null", true},
     [](Writer& w, const InboxEntry& m) { w.text_or_null(m.message.envelope.reply_to); }},
    {{"re", Type::String, "The first line of the message it answers, when found", true},
     [](Writer& w, const InboxEntry& m) { w.optional_text(m.re); }},
    {{"urgent", Type::Boolean, "Whether its sender marked it urgent"},
     [](Writer& w, const InboxEntry& m) { w.boolean(m.message.envelope.urgent); }},
};

}  // namespace

form::Fields<InboxEntry> inbox_entry_fields() { return kInboxEntryFields; }

// Gives one object without a line break; callers add the commas, brackets or newline their form
// needs.
std::string message_json(const SpoolMessage& message, const std::optional<std::string>& re) {
  std::string out;
  Writer writer(out, Writer::Invalid::Replace);
  writer.object(InboxEntry{message, re}, inbox_entry_fields());
  return out;
}

// Returns how many messages were shown. Without follow it makes one await_mail call, which may
// wait if a wait was asked for; with follow it goes on until a call brings nothing or fails.
Result<std::size_t> inbox(const Home& home, const Perch& perch, const InboxOptions& options, std::ostream& out,
                          const Receiver::Notice& notice) {
  TRY(require_perch_dir(home, perch));
  platform::catch_stop_requests();
  const bool waits = options.follow || options.wait.has_value();
  std::optional<Receiver::Waiter> waiter;
  if (waits) waiter.emplace(Receiver::open(home, perch), notice);
  MailWait wait;
  wait.peek = options.peek;
  // With neither follow nor a wait, the limit is the present moment.
  wait.until = options.follow ? Clock::time_point::max()
                              : Clock::now() + options.wait.value_or(std::chrono::milliseconds{0});
  // The messages are read, and the ones they answer looked up, through one
  // connection.
  Spool spool(perch.dir);
  wait.spool = &spool;
  // The highest id moves on only after the batch is written: after ids 7 and 9 it stands at 9, and
  // a failed write leaves it where it was. `wait` is captured by reference, so the next await_mail
  // call sees the new value.
  const ShowMessages show = [&](const std::vector<SpoolMessage>& batch) {
    if (!write_batch(home, spool, out, options, batch)) return false;
    for (const SpoolMessage& m : batch) wait.after_id = std::max(wait.after_id, m.id);
    return true;
  };
  std::size_t shown = 0;
  for (;;) {
    TRY_ASSIGN(const std::size_t batch, await_mail(perch, waiter ? &*waiter : nullptr, wait, show));
    shown += batch;
    if (batch == 0 || !options.follow) break;
  }
  // When nothing was shown, a single JSON reading still has to give a complete document, so the
  // empty array is written here. Following writes separate lines and needs none.
  if (shown == 0 && options.json && !options.follow) {
    out << "[]\n";
    out.flush();
    if (!out) return fail("cannot write to standard output");
  }
  return shown;
}

Result<void> show_whole(const Home& home, const Perch& perch, std::int64_t id, bool json, std::ostream& out) {
  TRY(require_perch_dir(home, perch));
  // Without a spool file nothing can be waiting, so this answers before opening one, and without
  // the hint that the message may have been shown already.
  if (fs::kind(perch.dir / kSpoolName) == fs::Kind::Absent) {
    return fail("no message " + std::to_string(id) + " waits for " + quoted_for_terminal(perch.id));
  }
  Spool spool(perch.dir);
  const std::uint32_t reader = platform::current_pid();
  // The claim is held under this process's id, and the release or confirmation below must name the
  // same reader. An empty result means there was no such row to claim.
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
  // Output is checked before confirming, so a message that could not be written is given back. The
  // release's own result is dropped because the failed write is the error to report.
  if (!out) {
    (void)release_claimed(spool, reader, {message->id});
    return fail("cannot write to standard output");
  }
  // A failure here is returned even though the message has already been written out.
  return confirm_claimed(spool, reader, {message->id});
}

// The perch's directory is checked before its spool is opened; the count or error from drain_spool
// is passed on unchanged.
Result<std::int64_t> drain(const Home& home, const Perch& perch) {
  TRY(require_perch_dir(home, perch));
  Spool spool(perch.dir);
  return drain_spool(spool);
}

}  // namespace lumo
