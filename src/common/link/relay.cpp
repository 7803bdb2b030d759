#include "common/link/relay.hpp"

#include <atomic>
#include <algorithm>
#include <iterator>
#include <deque>
#include <future>
#include <map>
#include <chrono>
#include <mutex>
#include <set>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/envelope.hpp"
#include "common/link/bundle.hpp"
#include "common/link/link_state.hpp"
#include "common/link/name_claim.hpp"
#include "common/message.hpp"
#include "common/perch.hpp"
#include "common/platform/process.hpp"
#include "common/platform/spawn.hpp"
#include "common/platform/watch.hpp"
#include "common/spool.hpp"
#include "common/util/digest.hpp"
#include "common/util/json.hpp"

namespace lumo {
namespace {

constexpr std::string_view kFromHeader = "Lumo-From";
constexpr std::string_view kEnvelopeField = "Lumo-Envelope";
constexpr std::string_view kMessageIdHeader = "Lumo-Message-Id";
constexpr std::string_view kRecipientHeader = "Lumo-Recipient";
constexpr std::string_view kReasonHeader = "Lumo-Reason";
// On a receipt for several messages: what it says of them ("stored").
constexpr std::string_view kReceiptsHeader = "Lumo-Receipts";
constexpr std::string_view kDeadToken = "~undeliverable";  // dead letters
constexpr std::chrono::milliseconds kFetchWait{100};
constexpr std::chrono::milliseconds kRetryWait{1000};
// Fetching that fails this long makes the link connect anew.
constexpr std::chrono::seconds kRepairAfter{3};
// Up to this many messages are fetched at a time; the link stores one batch
// while it fetches the next, and the server must deliver both (a third,
// fetched while the first is still being acknowledged, may wait for it).
constexpr int kBatch = 500;
static_assert(kBatch * 2 <= kLinkMaxUnacknowledged);
// Spools kept open between batches, at most.
constexpr std::size_t kHeldSpools = 64;
// Outgoing mail is published this many messages at a time, and the link
// waits this long for the server's answers to one such batch.
constexpr std::int64_t kPublishBatch = 4096;
constexpr std::chrono::milliseconds kPublishWait{5000};
// A receipt names at most this many messages (about 40 bytes each), well
// within the server's largest message.
constexpr std::size_t kReceiptLines = 1024;

std::vector<std::string> split_subject(std::string_view subject) {
  std::vector<std::string> tokens;
  std::size_t start = 0;
  for (;;) {
    const auto dot = subject.find('.', start);
    tokens.emplace_back(subject.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return tokens;
    start = dot + 1;
  }
}

Error as_error(const LinkProblem& problem) { return Error{problem.message}; }

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A message this home cannot store goes back to the sending home with the
// reason, and stays in the stream under that home's subjects.
Publication dead_letter(const RefusedMail& mail, std::string_view home) {
  return {"lumo." + mail.from_home + "." + std::string(kDeadToken) + "." + std::string(home),
          {{std::string(kMessageIdHeader), mail.message_id},
           {std::string(kRecipientHeader), mail.perch},
           {std::string(kReasonHeader), mail.reason}},
          {},
          "receipt:" + mail.message_id + ":" + perch_token(mail.perch) + ":dead"};
}


// Whether the home the link serves is still where it was: a home removed or
// moved away while the link runs has no perches to store mail in, nor mail
// to tell about.
bool home_present(const Home& home) { return fs::kind(home.lumery) == fs::Kind::Directory; }

Error home_gone(const Home& home) {
  return Error{"the home " + fs::path_text(home.root) + " is gone (removed or moved away); the link stops, and the "
               "mail for it waits on the server until the link runs there again"};
}

// Waits `wait`, or less when a stop is asked for.
void pause(const RelayHooks& hooks, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until && !hooks.stop()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

// The rows' mail in bundles, one or more per receiving home in the order of
// the rows; each bundle's id is made of its messages' own ids, so that the
// same rows published again are the same message to the server.
std::vector<OutboxPublisher::Bundle> OutboxPublisher::bundles_of(const std::vector<OutgoingMail>& mails) const {
  std::vector<Bundle> bundles;
  std::map<std::string, std::size_t, std::less<>> open;  // receiving home -> its bundle being filled
  std::vector<Digest> digests;
  for (std::size_t i = 0; i < mails.size(); ++i) {
    const OutgoingMail& mail = mails[i];
    const std::string perch = perch_token(mail.to.perch);
    const std::string from = mail.from_perch.empty() ? std::string() : perch_token(mail.from_perch);
    const std::string envelope = envelope_line(mail.envelope);
    const std::size_t size = bundle_entry_size(perch, from, envelope, mail.body);
    auto found = open.find(mail.to.home);
    if (found != open.end()) {
      const Bundle& bundle = bundles[found->second];
      if (bundle.mails.size() >= bundles_.entries || bundle.body.size() + size > bundles_.bytes) {
        open.erase(found);
        found = open.end();
      }
    }
    if (found == open.end()) {
      found = open.emplace(mail.to.home, bundles.size()).first;
      bundles.push_back({mail.to.home, {}, {}, {}});
      digests.emplace_back();
    }
    Bundle& bundle = bundles[found->second];
    add_bundle_entry(bundle.body, perch, from, envelope, mail.body);
    bundle.mails.push_back(i);
    // One message id goes to several perches; the server tells repeats apart per perch.
    digests[found->second].add(mail.message_id + ":" + mail.to.home + ":" + perch);
  }
  for (std::size_t i = 0; i < bundles.size(); ++i) {
    bundles[i].id = "bundle:" + std::to_string(bundles[i].mails.size()) + ":" + digests[i].hex();
  }
  return bundles;
}

void OutboxPublisher::look_at_streams(const std::vector<OutgoingMail>& mails, Step& step) {
  std::set<std::string, std::less<>> homes;
  for (const OutgoingMail& mail : mails) {
    if (!streams_.contains(mail.to.home)) homes.insert(mail.to.home);
  }
  const auto now = std::chrono::steady_clock::now();
  if (now >= next_look_) {
    next_look_ = now + kStreamLook;
    if (auto sent = outbox_.sent_streams()) {
      for (const auto& [home, made] : *sent) homes.insert(home);
    }
  }
  for (const std::string& home : homes) {
    const auto made = client_.stream_made(home);
    if (!made) {
      step.problem = as_error(made.error());
      continue;
    }
    streams_[home] = *made;
    if (*made == kStreamUnknown) continue;
    const std::lock_guard lock(writes_);
    if (auto again = outbox_.unsend(home, *made); again && *again > 0) {
      step.again.emplace_back(home, *again);
      after_row_ = 0;  // the oldest rows wait again
    }
  }
}

OutboxPublisher::Step OutboxPublisher::step() {
  Step step;
  auto waiting = outbox_.waiting(limit_, after_row_);
  if (waiting) {
    look_at_streams(*waiting, step);
    if (!step.again.empty() && !in_flight_) waiting = outbox_.waiting(limit_, after_row_);
  }
  std::optional<InFlight> next;
  if (waiting && !waiting->empty() && !step.problem) {
    after_row_ = waiting->back().row;
    InFlight flight;
    flight.mails = std::move(*waiting);
    flight.bundles = bundles_of(flight.mails);
    std::vector<Publication> publications;
    publications.reserve(flight.bundles.size());
    for (const Bundle& bundle : flight.bundles) {
      publications.push_back({"lumo." + bundle.home + "." + std::string(kBundleToken) + "." + home_,
                              {},
                              bundle.body,
                              bundle.id});
    }
    flight.sending = client_.publish_start(publications);
    next.emplace(std::move(flight));
    step.sent = true;
  } else if (!waiting) {
    step.problem = waiting.error();
  }
  bool all = true;
  if (in_flight_) {
    Settled settled = settle(*in_flight_);
    step.published = settled.published;
    all = settled.all;
    if (settled.problem) step.problem = std::move(settled.problem);
  }
  in_flight_ = std::move(next);
  if (step.problem || !all) {
    const Step rest = settle();
    step.published += rest.published;
    if (!step.problem) step.problem = rest.problem;
    step.sent = false;
  }
  if (!in_flight_) after_row_ = 0;
  return step;
}

OutboxPublisher::Step OutboxPublisher::settle() {
  Step step;
  if (in_flight_) {
    Settled settled = settle(*in_flight_);
    step.published = settled.published;
    step.problem = std::move(settled.problem);
  }
  in_flight_.reset();
  after_row_ = 0;
  return step;
}

OutboxPublisher::Settled OutboxPublisher::settle(InFlight& flight) {
  Settled settled;
  const auto answered = client_.publish_finish(flight.sending, kPublishWait);
  if (!answered) {
    settled.problem = as_error(answered.error());
    return settled;
  }
  std::vector<OutgoingMail> published;
  for (std::size_t i = 0; i < flight.bundles.size(); ++i) {
    if (!(*answered)[i]) continue;
    for (const std::size_t mail : flight.bundles[i].mails) published.push_back(std::move(flight.mails[mail]));
  }
  // Rows in order, as the outbox takes them.
  std::ranges::sort(published, {}, &OutgoingMail::row);
  settled.all = published.size() == flight.mails.size();
  // A home whose mail did not all go is asked again when its stream was made.
  for (std::size_t i = 0; i < flight.bundles.size(); ++i) {
    if (!(*answered)[i]) streams_.erase(flight.bundles[i].home);
  }
  const std::lock_guard lock(writes_);
  if (auto done = outbox_.published(published, streams_); !done) {
    settled.problem = done.error();
    settled.all = false;
    return settled;
  }
  settled.published = published.size();
  return settled;
}

// The directory of a perch of this home, when there is one; looked up once
// per fetched batch.
const fs::Path* Relay::place_of(const std::string& perch, Places& places) const {
  auto found = places.find(perch);
  if (found == places.end()) {
    const PerchLocation location = locate_perch(home_, perch);
    std::optional<fs::Path> dir;
    if (fs::kind(location.perch.dir) == fs::Kind::Directory) dir = location.perch.dir;
    found = places.emplace(perch, std::move(dir)).first;
  }
  return found->second ? &*found->second : nullptr;
}

// What a message for one of this home's perches holds, checked: where it
// goes, or why it cannot go anywhere. `from_perch` is none when the sending
// perch was not given in a form that names one.
Relay::Mail Relay::read_mail(std::size_t carrier, std::string_view token, std::optional<std::string> from_perch,
                             std::string_view envelope_line, std::string_view body, std::string_view from_home,
                             Places& places) const {
  Mail mail{.carrier = carrier, .from_home = std::string(from_home)};
  const auto perch = perch_from_token(token);
  const auto envelope = parse_envelope_line(envelope_line);
  mail.message_id = envelope ? envelope->id : std::string();
  mail.perch = perch.value_or("");
  if (!perch || !is_valid_perch_id(*perch)) {
    mail.reason = "the subject names no valid perch id";
  } else if (!envelope || !is_message_id(envelope->id)) {
    mail.reason = "the message carries no message id";
  } else if (!from_perch || (!from_perch->empty() && !is_valid_perch_id(*from_perch))) {
    mail.reason = "the sender is not a perch id";
  } else if (remote_perch(*from_perch, from_home)) {
    // It would show as a perch of another home than the one that sent it.
    mail.reason = "the sender names another home than " + std::string(from_home);
  } else if (const auto checked = checked_body(body); !checked || checked->empty()) {
    mail.reason = "the message is empty or not UTF-8 text";
  } else if (const fs::Path* dir = place_of(*perch, places); dir == nullptr) {
    mail.reason = "no perch named \"" + *perch + "\" in the home " + settings_.name;
    mail.no_perch = true;
  } else {
    mail.dir = dir;
    mail.queued = QueuedMessage{from_perch->empty() ? std::string() : *from_perch + "@" + std::string(from_home),
                                body, *envelope};
    // A lifetime counts from when the sender sent it, by the sender's clock,
    // as it does within one home: the time it spent on the way is taken off
    // (nothing when the sender's clock is ahead of this one), and what ran
    // out on the way leaves it a second to live.
    Envelope& kept = mail.queued->envelope;
    if (kept.ttl_seconds > 0 && kept.sent_ms > 0) {
      const std::int64_t on_the_way_s = (now_ms() - kept.sent_ms) / 1000;
      if (on_the_way_s > 0) kept.ttl_seconds = std::max<std::int64_t>(1, kept.ttl_seconds - on_the_way_s);
    }
  }
  return mail;
}

Result<void> Relay::take_all(LinkClient& client, const std::vector<ArrivedMessage>& messages) {
  const std::unique_ptr<Taking> taking = store_all(client, messages);
  return finish_taking(client, messages, *taking);
}

std::unique_ptr<Relay::Taking> Relay::store_all(LinkClient& client, const std::vector<ArrivedMessage>& messages) {
  auto taking = std::make_unique<Taking>();
  std::optional<Error>& first_error = taking->first_error;
  const auto keep = [&](Result<void> done) {
    if (!done && !first_error) first_error = done.error();
  };
  const auto acknowledge = [&](const ArrivedMessage& message) {
    if (auto done = client.acknowledge(message); !done) keep(std::unexpected(as_error(done.error())));
  };
  std::vector<Mail>& mails = taking->mails;
  Places& places = taking->places;
  std::vector<ArrivedReceipt> receipts;
  std::vector<const ArrivedMessage*> receipt_messages;
  // The messages that carry mail, each acknowledged once all of its mail is
  // stored or refused.
  std::vector<bool>& carries = taking->carries;
  carries.assign(messages.size(), false);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const ArrivedMessage& message = messages[i];
    const std::vector<std::string> tokens = split_subject(message.subject);
    // lumo.<this home>.<perch, ~bundle, ~receipt or ~undeliverable>.<the home that published it>
    const bool well_formed = tokens.size() == 4 && tokens[0] == "lumo" && tokens[1] == settings_.name &&
                             check_home_name(tokens[3]).has_value();
    if (!well_formed) {
      acknowledge(message);
      keep(fail("dropped a message on " + message.subject + ", which is not a subject of the link"));
    } else if (tokens[2] == kReceiptToken || tokens[2] == kDeadToken) {
      std::vector<ArrivedReceipt> read = read_receipts(message, tokens[3], tokens[2] == kDeadToken);
      if (read.empty()) {
        acknowledge(message);  // not one of ours: dropped
      } else {
        std::ranges::move(read, std::back_inserter(receipts));
        receipt_messages.push_back(&message);
      }
    } else if (tokens[2] == kBundleToken) {
      const auto entries = read_bundle(message.body);
      if (!entries) {
        acknowledge(message);  // no message in it can be told apart, nor answered
        keep(fail("dropped a bundle from the home " + tokens[3] + " that cannot be read"));
        continue;
      }
      carries[i] = true;
      for (const BundleEntry& entry : *entries) {
        std::optional<std::string> from_perch = std::string();
        if (!entry.from_token.empty()) from_perch = perch_from_token(entry.from_token);
        mails.push_back(read_mail(i, entry.perch_token, std::move(from_perch), entry.envelope_line, entry.body,
                                  tokens[3], places));
      }
    } else {
      carries[i] = true;
      mails.push_back(read_mail(i, tokens[2], message.header(kFromHeader), message.header(kEnvelopeField),
                                message.body, tokens[3], places));
    }
  }

  // A perch is missing only while the home is there: when the home itself
  // went away, nothing is answered or acknowledged, and the server keeps it.
  if (std::ranges::any_of(mails, &Mail::no_perch) && !home_present(home_)) {
    taking->ended = home_gone(home_);
    return taking;
  }

  // Receipts for this home's own mail: one transaction.
  auto recorded = [&] {
    const std::lock_guard lock(outbox_writes_);
    return outbox_.record(receipts);
  }();
  if (recorded) {
    counts_.receipts += receipts.size();
    for (const ArrivedMessage* message : receipt_messages) acknowledge(*message);
  } else {
    keep(std::move(recorded));  // not acknowledged: the server brings them again
  }

  // Mail: one transaction per perch. Mail whose commit failed comes again
  // with its message, until it was tried kCommitTries times: then its sender
  // is told it is undeliverable, and why.
  std::map<const fs::Path*, std::vector<Mail*>> by_perch;  // the directories are in `places`
  for (Mail& mail : mails) {
    if (mail.reason.empty()) by_perch[mail.dir].push_back(&mail);
  }
  std::unique_lock spools_held(spools_lock_);
  for (auto& [dir, group] : by_perch) {
    std::vector<QueuedMessage> queued;
    for (const Mail* mail : group) queued.push_back(*mail->queued);
    auto stored = enqueue_messages(held_spool(*dir), queued);
    if (!stored) {
      keep(std::unexpected(stored.error()));
      for (Mail* mail : group) {
        if (messages[mail->carrier].deliveries >= kCommitTries) {
          mail->reason = "the spool of the perch \"" + mail->perch + "\" cannot be written: " + stored.error().message;
        } else {
          mail->failed = true;  // not acknowledged: the server brings it again
        }
      }
      continue;
    }
    for (const Stored& one : *stored) ++(one.duplicate ? counts_.duplicates : counts_.stored);
    // This commit is no change by another program: a spool whose watched
    // mail was read before is read again when the first lifetime stored
    // now runs out (by the second after it, as the spool counts whole
    // seconds).
    const auto looked = looked_.find(*dir);
    taking->looked_when_stored[dir] = looked != looked_.end() ? looked->second.serial : 0;
    if (looked != looked_.end()) {
      for (const Mail* mail : group) {
        const std::int64_t ttl = mail->queued->envelope.ttl_seconds;
        if (ttl > 0) {
          looked->second.again =
              std::min(looked->second.again, std::chrono::steady_clock::now() + std::chrono::seconds(ttl + 1));
        }
      }
    }
  }
  spools_held.unlock();
  return taking;
}

Result<void> Relay::finish_taking(LinkClient& client, const std::vector<ArrivedMessage>& messages, Taking& taking) {
  if (taking.ended) return std::unexpected(*taking.ended);
  std::optional<Error>& first_error = taking.first_error;
  const auto keep = [&](Result<void> done) {
    if (!done && !first_error) first_error = done.error();
  };
  const auto acknowledge = [&](const ArrivedMessage& message) {
    if (auto done = client.acknowledge(message); !done) keep(std::unexpected(as_error(done.error())));
  };
  const std::vector<Mail>& mails = taking.mails;
  std::vector<bool>& carries = taking.carries;

  // What is stored is watched, its sender to be told "stored" and then how
  // it goes on; what is refused is kept to be told too (a repeat that is
  // kept already stays as it is). Both are told by tell_progress, so that no
  // answer that cannot go out holds up other mail.
  std::vector<WatchedMail> watch;
  std::vector<RefusedMail> refused;
  for (const Mail& mail : mails) {
    if (mail.failed || mail.message_id.empty()) continue;  // nothing the sender could match an answer with
    if (mail.reason.empty()) {
      watch.push_back({mail.message_id, mail.perch, mail.from_home, RemoteState::Published});
    } else {
      ++counts_.undeliverable;
      refused.push_back({mail.message_id, mail.perch, mail.from_home, mail.reason});
    }
  }
  auto kept = [&] {
    const std::lock_guard lock(outbox_writes_);
    return outbox_.took(watch, refused);
  }();
  if (!kept) {
    keep(std::move(kept));
    return std::unexpected(*first_error);  // nothing acknowledged: stored once when it comes again
  }
  if (!watch.empty()) {
    // A look at the spool between this mail's store and now may have
    // counted a change to it (shown, acknowledged) before it was watched:
    // then it is read at the next look, whatever else changed. Without such
    // a look, a change to it is one the next look counts.
    const std::lock_guard lock(spools_lock_);
    std::size_t next = 0;
    for (const Mail& mail : mails) {
      if (mail.failed || mail.message_id.empty() || !mail.reason.empty()) continue;
      const WatchedMail& watched = watch[next++];
      const auto looked = looked_.find(*mail.dir);
      const auto when = taking.looked_when_stored.find(mail.dir);
      const std::uint64_t before = when != taking.looked_when_stored.end() ? when->second : 0;
      if (looked != looked_.end() && looked->second.serial != before) looked->second.fresh.push_back(watched);
    }
  }
  if (!watch.empty() || !refused.empty()) poke();
  for (const Mail& mail : mails) {
    if (mail.failed) carries[mail.carrier] = false;
  }
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (carries[i]) acknowledge(messages[i]);
  }
  if (first_error) return std::unexpected(*first_error);
  return {};
}

Result<void> Relay::tell_taken(LinkClient& client, Outbox& outbox) {
  constexpr std::int64_t kAtOnce = 4096;
  TRY_ASSIGN(const std::vector<WatchedMail> stored, outbox.untold_stored(kAtOnce));
  TRY_ASSIGN(const std::vector<RefusedMail> refused, outbox.untold_refused(kAtOnce));
  if (stored.empty() && refused.empty()) return {};
  // One receipt per sending home (and per kReceiptLines messages), one dead
  // letter per refused message, all published together.
  std::map<std::string, std::vector<const WatchedMail*>> by_home;
  for (const WatchedMail& mail : stored) by_home[mail.from_home].push_back(&mail);
  std::vector<Publication> answers;
  std::vector<std::span<const WatchedMail* const>> answered;
  std::deque<std::string> bodies;  // the receipts' bodies, while published
  for (const auto& [from_home, group] : by_home) {
    for (std::size_t start = 0; start < group.size(); start += kReceiptLines) {
      const std::span<const WatchedMail* const> part =
          std::span(group).subspan(start, std::min(kReceiptLines, group.size() - start));
      std::string& body = bodies.emplace_back();
      for (const WatchedMail* mail : part) body += mail->message_id + " " + perch_token(mail->perch) + "\n";
      Digest digest;
      digest.add(body);
      answers.push_back({"lumo." + from_home + "." + std::string(kReceiptToken) + "." + settings_.name,
                         {{std::string(kReceiptsHeader), "stored"}},
                         body,
                         "receipts:" + digest.hex()});
      answered.push_back(part);
    }
  }
  for (const RefusedMail& mail : refused) answers.push_back(dead_letter(mail, settings_.name));
  auto published = client.publish_all(answers, kPublishWait);
  std::vector<WatchedMail> told;
  std::vector<RefusedMail> refusals;
  if (published) {
    for (std::size_t i = 0; i < answered.size(); ++i) {
      if (!(*published)[i]) continue;
      for (const WatchedMail* mail : answered[i]) {
        told.push_back(*mail);
        told.back().told = RemoteState::Stored;
      }
    }
    for (std::size_t i = 0; i < refused.size(); ++i) {
      if ((*published)[answered.size() + i]) refusals.push_back(refused[i]);
    }
  }
  {
    const std::lock_guard lock(outbox_writes_);
    TRY(outbox.told(told, {}));
    TRY(outbox.refusals_told(refusals));
  }
  if (!published) return std::unexpected(as_error(published.error()));
  if (told.size() < stored.size() || refusals.size() < refused.size()) {
    return fail("some senders could not be told what became of their mail; telling them again later");
  }
  return {};
}

Result<std::vector<fs::Path>> Relay::tell_progress(LinkClient& client, Outbox& outbox) {
  // What take_all stored or refused first, whatever else fails.
  Result<void> taken = tell_taken(client, outbox);
  TRY_ASSIGN(const std::vector<std::string> perches, outbox.watched_perches());
  std::vector<fs::Path> dirs;
  std::optional<Error> first_error;
  const auto now = std::chrono::steady_clock::now();
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  const std::int64_t watched_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kProgressWatched).count();
  std::vector<WatchedMail> moved;   // to be told
  std::vector<WatchedMail> forget;  // watched no longer
  Places places;
  std::unique_lock spools_held(spools_lock_);
  for (const std::string& perch : perches) {
    std::optional<fs::Path> dir;
    if (is_valid_perch_id(perch)) {
      if (const fs::Path* place = place_of(perch, places)) dir = *place;
    }
    // Looking creates nothing: a spool that is gone takes its mail with it.
    if (dir && fs::kind(*dir / kSpoolName) != fs::Kind::File) dir.reset();
    if (dir) dirs.push_back(*dir);
    std::optional<std::int64_t> changes;
    std::vector<WatchedMail> fresh;
    bool partial = false;
    if (dir) {
      // The spool's connection is the one take_all stores with, so that the
      // link's own commits do not count as changes.
      auto counted = others_changes(held_spool(*dir));
      if (!counted) {
        if (!first_error) first_error = counted.error();
        continue;
      }
      changes = *counted;
      // Nothing of the mail moves on unless another program changed the
      // spool; a spool opened again counts anew, so it is looked at anyway
      // now and then.
      const auto looked = looked_.find(*dir);
      if (looked != looked_.end() && looked->second.changes == *changes && now < looked->second.again) {
        if (looked->second.fresh.empty()) continue;
        fresh = std::move(looked->second.fresh);  // only the mail watched since
        looked->second.fresh.clear();
        partial = true;
      }
    }
    auto watched = partial ? Result<std::vector<WatchedMail>>(std::move(fresh)) : outbox.watched(perch);
    if (!watched) {
      if (!first_error) first_error = watched.error();
      continue;
    }
    std::vector<WatchedMail>& mails = *watched;
    if (!dir) {
      std::ranges::move(mails, std::back_inserter(forget));  // the perch is gone
      continue;
    }
    std::vector<std::string> ids;
    for (const WatchedMail& mail : mails) ids.push_back(mail.message_id);
    const auto receipts = receipts_of(held_spool(*dir), ids);
    if (!receipts) {
      if (!first_error) first_error = receipts.error();
      continue;
    }
    // Unchanged, the spool is read again when its first waiting message's
    // time runs out (it expires once the second after valid_until begins),
    // when mail is watched long enough, or after kProgressAgain.
    auto again = now + kProgressAgain;
    const auto at_wall_ms = [&](std::int64_t when_ms) {
      return now + std::chrono::milliseconds(std::max<std::int64_t>(0, when_ms - now_ms));
    };
    if (auto summary = read_spool_summary(*dir, false, now_ms / 1000, 0);
        summary && summary->summary.valid_until < INT64_MAX / 1000 - 1) {
      again = std::min(again, at_wall_ms((summary->summary.valid_until + 1) * 1000));
    } else if (!summary) {
      again = now;  // when it cannot tell, as often as it looks
    }
    for (const WatchedMail& mail : mails) {
      if (mail.told != RemoteState::Published) again = std::min(again, at_wall_ms(mail.since_ms + watched_ms + 1));
    }
    if (!partial) looked_[*dir] = {*changes, again, {}, ++looks_};
    for (std::size_t i = 0; i < mails.size(); ++i) {
      WatchedMail& mail = mails[i];
      const Receipt receipt = (*receipts)[i];
      if (receipt == Receipt::Acknowledged) {
        mail.told = RemoteState::Acknowledged;
        moved.push_back(std::move(mail));
      } else if (receipt == Receipt::Delivered &&
                 (mail.told == RemoteState::Stored || mail.told == RemoteState::Published)) {
        mail.told = RemoteState::Delivered;
        moved.push_back(std::move(mail));
      } else if (receipt == Receipt::Expired) {
        mail.told = RemoteState::Expired;  // never shown: its time ran out here
        moved.push_back(std::move(mail));
      } else if (mail.told != RemoteState::Published &&
                 (receipt == Receipt::Unknown || now_ms - mail.since_ms > watched_ms)) {
        forget.push_back(std::move(mail));  // drained, or watched long enough
      }
    }
  }

  spools_held.unlock();

  // One receipt per sending home and state (and per kReceiptLines messages),
  // all published together.
  std::map<std::pair<std::string, RemoteState>, std::vector<const WatchedMail*>> by_answer;
  for (const WatchedMail& mail : moved) by_answer[{mail.from_home, mail.told}].push_back(&mail);
  std::vector<Publication> answers;
  std::vector<std::span<const WatchedMail* const>> answered;
  std::deque<std::string> bodies;  // the receipts' bodies, while published
  for (const auto& [key, group] : by_answer) {
    const std::string word(remote_state_word(key.second));
    for (std::size_t start = 0; start < group.size(); start += kReceiptLines) {
      const std::span<const WatchedMail* const> part =
          std::span(group).subspan(start, std::min(kReceiptLines, group.size() - start));
      std::string& body = bodies.emplace_back();
      for (const WatchedMail* mail : part) body += mail->message_id + " " + perch_token(mail->perch) + "\n";
      Digest digest;
      digest.add(body);
      answers.push_back({"lumo." + key.first + "." + std::string(kReceiptToken) + "." + settings_.name,
                         {{std::string(kReceiptsHeader), word}},
                         body,
                         "receipts:" + word + ":" + digest.hex()});
      answered.push_back(part);
    }
  }
  std::vector<WatchedMail> told;
  if (!answers.empty()) {
    auto published = client.publish_all(answers, kPublishWait);
    if (!published) {
      if (!first_error) first_error = as_error(published.error());
    } else {
      for (std::size_t i = 0; i < answered.size(); ++i) {
        if (!(*published)[i]) continue;
        for (const WatchedMail* mail : answered[i]) told.push_back(*mail);
      }
    }
    if (told.size() < moved.size()) {
      const std::lock_guard lock(spools_lock_);
      looked_.clear();  // what was not told is looked at again next time
    }
  }
  {
    const std::lock_guard lock(outbox_writes_);
    TRY(outbox.told(told, forget));
  }
  told_ += told.size();
  if (first_error) return std::unexpected(*first_error);
  if (!taken) return std::unexpected(taken.error());
  return dirs;
}

// With spools_lock_ held.
Spool& Relay::held_spool(const fs::Path& dir) {
  if (spools_.size() >= kHeldSpools && !spools_.contains(dir)) close_spools();
  return spools_.try_emplace(dir, dir).first->second;
}

// What a receipt from `from_home` says: that messages were stored (one per
// line of its body, or one named by its headers), or that one is
// undeliverable. Lines that are not one of this home's messages are left out.
std::vector<ArrivedReceipt> Relay::read_receipts(const ArrivedMessage& message, std::string_view from_home,
                                                 bool dead) const {
  std::vector<ArrivedReceipt> receipts;
  const auto add = [&](std::string message_id, const std::string& perch, RemoteReceipt receipt) {
    if (!is_message_id(message_id) || !is_valid_perch_id(perch)) return;
    receipts.push_back({std::move(message_id), perch + "@" + std::string(from_home), std::move(receipt)});
  };
  if (dead || message.has_header(kMessageIdHeader)) {
    add(message.header(kMessageIdHeader), message.header(kRecipientHeader),
        {dead ? RemoteState::Undeliverable : RemoteState::Stored, dead ? message.header(kReasonHeader) : ""});
    return receipts;
  }
  const auto state = remote_state_of_word(message.header(kReceiptsHeader));
  if (!state) return receipts;
  return receipts_in(message.body, from_home, *state);
}

std::vector<ArrivedReceipt> receipts_in(std::string_view body, std::string_view from_home, RemoteState state) {
  std::vector<ArrivedReceipt> receipts;
  // A receipt's lines mostly name one perch: its token is read once per run.
  std::optional<std::string_view> last_token;
  std::optional<std::string> recipient;  // of the last token; none when it names no valid perch
  while (!body.empty()) {
    const auto end = body.find('\n');
    const std::string_view line = body.substr(0, end);
    body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view message_id = line.substr(0, space);
    const std::string_view token = line.substr(space + 1);
    if (token != last_token) {
      const auto perch = perch_from_token(token);
      recipient.reset();
      if (perch && is_valid_perch_id(*perch)) recipient = *perch + "@" + std::string(from_home);
      last_token = token;
    }
    if (!recipient || !is_message_id(message_id)) continue;
    receipts.push_back({std::string(message_id), *recipient, {state, {}}});
  }
  return receipts;
}

std::string presence_value(std::string_view home, std::int64_t updated_ms, std::string_view list_json,
                           std::string_view owner, std::string_view run) {
  return "{\"home\":\"" + std::string(home) + "\",\"updated_ms\":" + std::to_string(updated_ms) +
         ",\"owner\":\"" + std::string(owner) + "\"" + (run.empty() ? "" : ",\"run\":\"" + std::string(run) + "\"") +
         ",\"list\":" + std::string(list_json) + "}";
}

std::string presence_owner(const Home& home) {
  Digest digest;
  digest.add(platform::host_name().value_or(""));
  digest.add(fs::path_text(home.root));
  return digest.hex();
}

std::optional<HomePresence> parse_presence(std::string_view key, std::string_view value) {
  auto document = json::parse(value);
  if (!document || !document->is_object()) return std::nullopt;
  const auto home = document->find("home");
  const auto updated = document->find("updated_ms");
  const auto list = document->find("list");
  if (home == document->end() || !home->is_string() || home->get<std::string>() != key ||
      !check_home_name(key).has_value() || updated == document->end() || !updated->is_number_integer() ||
      list == document->end() || !list->is_object()) {
    return std::nullopt;
  }
  const auto text = [&](const char* field) {
    const auto found = document->find(field);
    return found != document->end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  return HomePresence{std::string(key), updated->get<std::int64_t>(),
                      list->dump(-1, ' ', false, json::Value::error_handler_t::replace), text("owner"), text("run")};
}

std::int64_t outbox_waiting(const Home& home) {
  auto outbox = Outbox::open_existing(link_outbox_path(home));
  if (!outbox || !*outbox) return 0;
  return (*outbox)->waiting_count().value_or(0);
}

LinkHealth link_health(const Home& home, const LinkConnector& connect) {
  LinkHealth health;
  health.outbox = outbox_waiting(home);
  auto client = connect(std::chrono::seconds(2));
  if (!client) {
    health.problem = client.error().message;
    return health;
  }
  health.reachable = true;
  health.connected = (*client)->server();
  if (auto backlog = (*client)->backlog()) {
    health.backlog = *backlog;
  } else {
    health.problem = backlog.error().message;
  }
  return health;
}

Result<RelayCounts> run_link(const Home& home, const LinkSettings& settings, const LinkConnector& connect,
                             const RelayHooks& given) {
  TRY_ASSIGN(Outbox outbox, Outbox::open(link_outbox_path(home)));
  std::mutex outbox_writes;
  Relay relay(home, settings, std::move(outbox), outbox_writes);
  std::atomic<std::uint64_t> published_total{0};
  std::mutex log_lock;
  RelayHooks hooks = given;
  hooks.log = [&](const std::string& line) {
    std::lock_guard lock(log_lock);
    given.log(line);
  };
  bool told_unreachable = false;
  bool gone = false;
  NameClaim claim(settings.name, presence_owner(home));
  // What the doctor reads: whether the link moves mail, and since when not.
  LinkState state{platform::current_pid(), 0, now_ms(), {}, {}};
  auto last_progress = std::chrono::steady_clock::now();
  auto next_state = std::chrono::steady_clock::time_point();
  const auto tell_state = [&](bool now) {
    if (!now && std::chrono::steady_clock::now() < next_state) return;
    next_state = std::chrono::steady_clock::now() + kLinkStateInterval;
    state.updated_ms = now_ms();
    (void)write_link_state(home, state);
  };
  const auto progressed = [&] {
    last_progress = std::chrono::steady_clock::now();
    state.progress_ms = now_ms();
    state.problem.clear();
  };
  const auto stalled = [&]() -> std::optional<Error> {
    if (std::chrono::steady_clock::now() - last_progress < hooks.stall_limit) return std::nullopt;
    return Error{"no mail could be moved for " + std::to_string(hooks.stall_limit.count()) + " s (" +
                 (state.problem.empty() ? std::string("no answer") : state.problem) +
                 "); the link stops so that it is started again"};
  };
  struct Ended {
    ~Ended() { remove_link_state(home); }
    const Home& home;
  } ended{home};
  while (!hooks.stop() && !gone) {
    if (!home_present(home)) return std::unexpected(home_gone(home));
    if (auto stall = stalled()) return std::unexpected(*stall);
    auto connection = connect(std::chrono::seconds(2));
    const auto unready = [&](const LinkProblem& problem) {
      if (!told_unreachable) hooks.log(problem.message + "; trying again every second");
      told_unreachable = true;
      state.server.clear();
      state.problem = problem.message;
      tell_state(false);
      pause(hooks, kRetryWait);
    };
    if (!connection) {
      if (connection.error().refused) return fail(connection.error().message);
      unready(connection.error());
      continue;
    }
    LinkClient* const client = connection->get();
    // The threads' own connections to the outbox opened at the start: never made
    // anew, so that a home moved away meanwhile is not begun again in its
    // old place.
    const auto open_own = [&]() -> std::optional<Outbox> {
      auto own = Outbox::open_existing(link_outbox_path(home));
      if (own && *own) return std::move(**own);
      hooks.log("the outbox cannot be opened: " + (own ? std::string("it is gone") : own.error().message));
      return std::nullopt;
    };
    // Outgoing mail has a thread of its own, woken by the senders' commits to
    // the outbox, so that it never waits for a fetch to time out.
    std::jthread publisher([&](std::stop_token stop) {
      auto own = open_own();
      if (!own) return;
      auto watch = platform::DirectoryWatch::open(link_dir(home));
      OutboxPublisher publisher(*client, *own, settings.name, kPublishBatch, outbox_writes);
      bool told = false;
      while (!stop.stop_requested() && !hooks.stop()) {
        const OutboxPublisher::Step step = publisher.step();
        published_total += step.published;
        for (const auto& [to, count] : step.again) {
          hooks.log("the stream " + home_stream(to) + " on the server was made anew since " + std::to_string(count) +
                    " messages for " + to + " went out and were not yet stored there; publishing them again");
        }
        if (step.problem) {
          if (!told) hooks.log("publishing: " + step.problem->message);
          told = true;
          pause(hooks, std::chrono::milliseconds(200));
          continue;
        }
        told = false;
        if (step.sent) continue;  // answered with the next step
        if (watch && !watch->gone()) {
          (void)watch->wait(std::chrono::steady_clock::now() + kFetchWait * 5, stop);
        } else {
          std::this_thread::sleep_for(kFetchWait);
        }
      }
      published_total += publisher.settle().published;
    });
    // This home's own stream and consumer, while its mail already goes out.
    std::expected<bool, LinkProblem> stream_made = client->ensure_stream();
    std::expected<bool, LinkProblem> consumer_made;
    if (stream_made) consumer_made = client->subscribe();
    if (!stream_made || !consumer_made) {
      const LinkProblem& problem = !stream_made ? stream_made.error() : consumer_made.error();
      if (problem.refused) return fail(problem.message);
      unready(problem);
      continue;
    }
    told_unreachable = false;
    // One name, one home: the name is taken through its presence entry
    // before any mail is read, and kept with each later write of it.
    bool presence_refused = false;
    const auto tell_presence = [&]() -> Result<void> {
      // The listing reads the spools this process holds open through SQLite
      // alone (see held_by_this_process), so they stay open: closing them
      // would make the progress thread read all their watched mail again.
      const auto list_json = hooks.presence();
      if (!list_json) return {};
      TRY_ASSIGN(const std::optional<LinkProblem> unwritten, claim.tell(*client, *list_json, now_ms()));
      if (unwritten && unwritten->refused) {
        presence_refused = true;
        hooks.log(unwritten->message + "; the other homes' list --all-homes will not show this home");
      } else if (unwritten) {
        hooks.log(unwritten->message);
      }
      return {};
    };
    if (hooks.presence) {
      if (auto told = tell_presence(); !told) return std::unexpected(told.error());
    }
    hooks.log("linked as " + settings.name + " to " + client->server());
    if (*stream_made) hooks.log("made this home's stream " + home_stream(settings.name) + " on the server");
    if (*consumer_made) hooks.log("made this home's consumer home-" + settings.name + " on the server");
    state.server = client->server();
    progressed();
    tell_state(true);
    // What becomes of the mail stored here is told from a thread of its own,
    // woken when mail to watch was stored, when a program wrote in the
    // directory of a perch that holds such mail, and now and then.
    std::jthread progress([&](std::stop_token stop) {
      auto own = open_own();
      if (!own) return;
      const std::stop_callback stopping(stop, [&] { relay.poke(); });
      auto watch = platform::DirectoryWatch::open_tree(home.lumery);
      std::set<fs::Path> watched_dirs;
      bool told = false;
      while (!stop.stop_requested() && !hooks.stop()) {
        const std::stop_token poked = relay.next_poke();
        auto dirs = relay.tell_progress(*client, *own);
        if (!dirs && !told) hooks.log("telling what became of the mail: " + dirs.error().message);
        told = !dirs;
        if (dirs && watch) {
          for (const fs::Path& dir : *dirs) {
            if (watched_dirs.insert(dir).second) (void)watch->also_watch(dir);
          }
        }
        // Nothing watched: only new mail (a poke) brings work.
        const auto wait = dirs && dirs->empty() ? std::chrono::milliseconds(kProgressIdle) : kProgressInterval;
        if (watch && !watch->gone()) {
          (void)watch->wait(std::chrono::steady_clock::now() + wait, poked);
        } else {
          pause(hooks, kProgressInterval);
        }
      }
    });
    bool failing = false;
    // Since when fetching fails: after kRepairAfter the link connects anew,
    // which makes the stream and the consumer again when the server lost them.
    bool fetch_failing = false;
    auto failing_since = std::chrono::steady_clock::time_point();
    // A fetched batch is stored, answered and acknowledged on a thread of its
    // own while the next batch is fetched. The next is stored as soon as this
    // one's mail is in the spools, while this one's senders are noted and its
    // mail acknowledged; each batch is finished after the one before it, and
    // at most three await acknowledgement (the server holds back a third
    // beyond kLinkMaxUnacknowledged until the first is acknowledged).
    std::future<Result<void>> taking;  // the last batch, and those before it
    std::shared_future<void> storing;   // until the last batch's mail is stored
    const auto taken = [&]() -> bool {
      if (!taking.valid()) return true;
      const Result<void> done = taking.get();
      if (!done) {
        hooks.log(done.error().message);
        state.problem = done.error().message;
      }
      return done.has_value();
    };
    auto next_presence = std::chrono::steady_clock::now() + kPresenceInterval;
    std::optional<Error> stall;
    while (!hooks.stop()) {
      if (!home_present(home)) {
        gone = true;
        break;
      }
      tell_state(false);
      if ((stall = stalled())) break;
      if (fetch_failing && std::chrono::steady_clock::now() - failing_since > kRepairAfter) {
        hooks.log("the server does not give this home its mail (" + state.problem + "); connecting again");
        break;
      }
      if (hooks.presence && !presence_refused && std::chrono::steady_clock::now() >= next_presence) {
        next_presence = std::chrono::steady_clock::now() + kPresenceInterval;
        if (auto told = tell_presence(); !told) {
          stall = told.error();
          break;
        }
      }
      auto arrived = client->fetch(kBatch, kFetchWait * 5);
      // With nothing new, what was taken is waited for (and told when it failed).
      const bool took = arrived && !arrived->empty() ? true : taken();
      if (!arrived) {
        if (!failing) hooks.log(arrived.error().message);
        state.problem = arrived.error().message;
        if (!fetch_failing) failing_since = std::chrono::steady_clock::now();
        fetch_failing = true;
      } else {
        fetch_failing = false;
      }
      const bool ok = took && arrived.has_value();
      if (ok) progressed();
      if (arrived && !arrived->empty()) {
        if (storing.valid()) storing.wait();
        std::promise<void> stored;
        std::shared_future<void> next_storing = stored.get_future().share();
        taking = std::async(std::launch::async, [&relay, &client, batch = std::move(*arrived),
                                                 stored = std::move(stored), before = std::move(taking)]() mutable {
          const std::unique_ptr<Relay::Taking> taken_now = relay.store_all(*client, batch);
          stored.set_value();
          const Result<void> earlier = before.valid() ? before.get() : Result<void>{};
          const Result<void> done = relay.finish_taking(*client, batch, *taken_now);
          return earlier ? done : earlier;
        });
        storing = std::move(next_storing);
      }
      if (!ok) {
        failing = true;
        pause(hooks, std::chrono::milliseconds(200));
      } else {
        failing = false;
      }
    }
    (void)taken();
    publisher.request_stop();
    progress.request_stop();
    if (stall) return std::unexpected(*stall);
  }
  if (gone) return std::unexpected(home_gone(home));
  RelayCounts counts = relay.counts();
  counts.published = published_total;
  return counts;
}

}  // namespace lumo
