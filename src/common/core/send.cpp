#include "common/core/send.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <string>

#include "common/groups.hpp"
#include "common/link/outbox.hpp"
#include "common/perch.hpp"
#include "common/platform/net.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/text/utf8.hpp"

namespace lumo {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{2000};

SendReport report(std::string_view target, SendStatus status, Delivery delivery) {
  return {SendOutcome{std::string(target), status, status == SendStatus::Queued}, delivery};
}

// Hands the frame to the agent registered for `target`; true only when the
// agent confirmed it by ending the connection in order. Only a numeric
// loopback address is dialled, and only while the entry's process is the one
// that registered it: a process that took its id since, or whose start cannot
// be told, may be another program listening on that port by now. An entry
// whose process is gone is removed. An agent that keeps no ids is sent the
// plain payload.
std::optional<Delivery> deliver_directly(const Home& home, const Perch& target, std::string_view sender,
                                         std::string_view body, const Envelope& envelope, const Deadline& deadline,
                                         KeptStores* kept) {
  sqlite::Database* registry = nullptr;
  if (kept != nullptr) {
    auto held = kept->registry(deadline);
    if (!held) return std::nullopt;
    registry = *held;
  }
  const auto entry = registry != nullptr ? registered_entry(*registry, target.id)
                                         : registered_entry(target.id, home.lumery, deadline);
  if (!entry) return std::nullopt;
  const auto address = dialable_address(entry->address);
  if (!address) return std::nullopt;
  const auto forget = [&] {
    if (registry != nullptr) {
      (void)unregister_own(*entry, *registry);
    } else {
      (void)unregister_own(*entry, home.lumery, deadline);
    }
  };
  switch (registered_process(entry->pid, entry->started, entry->started_ms, entry->system)) {
    case RecordedProcess::Gone: forget(); return std::nullopt;
    case RecordedProcess::Unknown: return std::nullopt;
    case RecordedProcess::Runs: break;
  }
  auto connection = platform::connect(*address, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     deadline.within(kConnectTimeout)));
  if (!connection) {
    if (registered_process(entry->pid, entry->started, entry->started_ms, entry->system) == RecordedProcess::Gone) {
      forget();
    }
    return std::nullopt;
  }
  const bool with_envelope = entry->reads_envelopes && !envelope.id.empty();
  if (!deliver_message(*connection, sender, body, with_envelope ? &envelope : nullptr, deadline)) return std::nullopt;
  return with_envelope ? Delivery::Direct : Delivery::DirectPlain;
}

std::string_view route_word(Delivery delivery) {
  switch (delivery) {
    case Delivery::Direct: return "direct";
    case Delivery::DirectPlain: return "direct-plain";
    case Delivery::Spooled: return "spool";
    case Delivery::Linked: return "link";
    case Delivery::None: break;
  }
  return "";
}

}  // namespace

// Spools kept at once: a server writes to a few perches again and again.
constexpr std::size_t kKeptSpools = 16;

// One thread that waits for the disk for the logs it is handed, while the
// caller waits for another's: started with the first such wait, kept for
// the next.
struct KeptStores::Syncer {
  std::mutex lock;
  std::condition_variable_any changed;
  std::vector<sqlite::Database*> logs;  // handed over, not yet synced
  bool busy = false;
  Result<void> result;
  std::jthread thread{[this](std::stop_token stop) {
    std::unique_lock guard(lock);
    for (;;) {
      if (!changed.wait(guard, stop, [&] { return !logs.empty(); })) return;
      const std::vector<sqlite::Database*> taken = std::exchange(logs, {});
      guard.unlock();
      Result<void> synced;
      for (sqlite::Database* db : taken) {
        auto one = db->sync_log();
        if (synced && !one) synced = std::move(one);
      }
      guard.lock();
      result = std::move(synced);
      busy = false;
      changed.notify_all();
    }
  }};

  void start(std::vector<sqlite::Database*> given) {
    const std::scoped_lock guard(lock);
    logs = std::move(given);
    busy = true;
    changed.notify_all();
  }
  Result<void> finish() {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return !busy; });
    return result;
  }
};

KeptStores::KeptStores(fs::Path lumery) : lumery_(std::move(lumery)) {}

KeptStores::~KeptStores() = default;

Spool& KeptStores::spool(const fs::Path& perch_dir) {
  const fs::Path dir = perch_dir.lexically_normal();
  const auto found = std::ranges::find_if(spools_, [&](const Kept& kept) { return kept.spool->dir() == dir; });
  // A perch directory replaced by a link (or by anything but a directory)
  // since is not written through the connection opened before: a new handle
  // opens the spool with every check (and refuses it).
  if (found != spools_.end() && fs::kind(dir) == fs::Kind::Directory) {
    std::rotate(found, found + 1, spools_.end());
    spools_.back().written = true;
    return *spools_.back().spool;
  }
  if (found != spools_.end()) {
    (void)make_durable();  // what the old handle wrote is on the disk before it closes
    spools_.erase(found);
  }
  if (spools_.size() >= kKeptSpools) {
    (void)make_durable();
    spools_.erase(spools_.begin());
  }
  spools_.push_back({std::make_unique<Spool>(dir), true});
  return *spools_.back().spool;
}

Result<void> KeptStores::make_durable() {
  std::vector<sqlite::Database*> logs;
  for (Kept& kept : spools_) {
    if (!kept.written) continue;
    kept.written = false;
    auto db = kept.spool->existing();
    if (!db || *db == nullptr) continue;  // nothing open: nothing committed through it is waiting
    logs.push_back(*db);
    if (!kept.deferred) {
      // After its first commit the spool waits for the disk here only; and
      // its log is emptied into the database often enough that it does not
      // grow, so that a wait for the disk writes no change of its size.
      kept.deferred = (*db)->defer_log_sync() && (*db)->exec("PRAGMA wal_autocheckpoint = 64");
    }
  }
  // The waits for the disk of different files overlap: a send to one perch
  // and its sender's record wait about as long as one of them.
  if (logs.size() > 1) {
    if (!syncer_) syncer_ = std::make_unique<Syncer>();
    syncer_->start({logs.begin() + 1, logs.end()});
  }
  Result<void> done = logs.empty() ? Result<void>() : logs.front()->sync_log();
  if (logs.size() > 1) {
    auto others = syncer_->finish();
    if (done && !others) done = std::move(others);
  }
  return done;
}

Result<sqlite::Database*> KeptStores::registry(const Deadline& deadline) {
  if (registry_ && (registry_->file_has_moved() || fs::kind(lumery_ / kRegistryName) != fs::Kind::File)) {
    registry_.reset();
  }
  if (!registry_) {
    TRY_ASSIGN(registry_, open_registry(lumery_, deadline));
  } else {
    registry_->wait_within(deadline);
  }
  return &*registry_;
}

bool target_alive(const Home& home, std::string_view target) {
  return is_valid_perch_id(target) && is_online(probe_perch(locate_perch(home, target).perch.dir).liveness);
}

Result<Delivery> deliver(const Home& home, const Perch& target, std::string_view sender, const Message& message,
                         const Envelope& envelope, const Deadline& deadline, KeptStores* kept) {
  const std::string_view body = message.text();
  if (const auto direct = deliver_directly(home, target, sender, body, envelope, deadline, kept)) return *direct;
  Result<void> queued;
  std::optional<Spool> own_spool;
  Spool& spool = kept != nullptr ? kept->spool(target.dir) : own_spool.emplace(target.dir);
  if (envelope.id.empty()) {
    queued = enqueue_message(spool, sender, body, {}, deadline);
  } else if (auto stored = enqueue_message(spool, sender, body, envelope, {}, deadline); !stored) {
    queued = std::unexpected(stored.error());
  }
  if (!queued) {
    if (queued.error().fatal) return std::unexpected(queued.error());
    return fail("the message could not be queued: " + queued.error().message);
  }
  return Delivery::Spooled;
}

Result<SendReport> send_with_report(const Home& home, std::string_view target, std::string_view sender,
                                    std::string_view body) {
  TRY_ASSIGN(const Message message, Message::from_body(body));
  return send_with_report(home, target, sender, message, Envelope{.id = new_message_id(), .sent_ms = now_unix_ms()});
}

Result<SendReport> send_with_report(const Home& home, std::string_view target, std::string_view sender,
                                    const Message& message, const Envelope& envelope, const Deadline& deadline,
                                    KeptStores* kept) {
  if (!is_valid_perch_id(target)) return report(target, SendStatus::NoPerch, Delivery::None);

  PerchLocation location = locate_perch(home, target);
  const bool alive = is_online(probe_perch(location.perch.dir).liveness);
  const auto with_note = [&](SendReport sent) {
    sent.note = std::move(location.fallback_note);
    return sent;
  };
  if (!alive && !fs::exists(location.perch.dir)) return with_note(report(target, SendStatus::NoPerch, Delivery::None));

  if (message.empty()) return with_note(report(target, SendStatus::EmptyMessage, Delivery::None));

  TRY_ASSIGN(const Delivery delivery, deliver(home, location.perch, sender, message, envelope, deadline, kept));
  SendReport sent = with_note(report(target, alive ? SendStatus::Sent : SendStatus::Queued, delivery));
  sent.message_id = envelope.id;
  return sent;
}

namespace {

// Commits the message for a perch of another home to the link's outbox (the
// link publishes it); its outcome is queued, never delivered.
Result<SendReport> queue_for_home(std::optional<Outbox>& outbox, const Home& home, std::string_view target,
                                  const RemotePerch& to, std::string_view sender, const Message& message,
                                  const Envelope& envelope) {
  if (message.empty()) return report(target, SendStatus::EmptyMessage, Delivery::None);
  if (!outbox) {
    auto opened = Outbox::open(link_outbox_path(home));
    if (!opened) return fail("the link's outbox cannot be opened: " + opened.error().message);
    outbox.emplace(std::move(*opened));
  }
  OutgoingMail mail{0, envelope.id, to, std::string(sender), message.text(), envelope};
  if (auto queued = outbox->queue(mail); !queued) {
    return fail("the message could not be queued for " + to.home + ": " + queued.error().message);
  }
  SendReport sent = report(target, SendStatus::Queued, Delivery::Linked);
  sent.message_id = envelope.id;
  sent.queued_for = to.home;
  return sent;
}

}  // namespace

Result<std::vector<SendReport>> send_to_each(const Home& home, SendRequest request) {
  if (request.envelope.id.empty()) request.envelope.id = new_message_id();
  request.envelope.sent_ms = now_unix_ms();
  std::vector<SendReport> reports;
  std::vector<SentRecord> records;
  std::optional<Outbox> outbox;
  for (const std::string& given : request.targets) {
    const std::string target = request.link ? local_id(given, request.link->name) : given;
    const auto remote = request.link ? remote_perch(target, request.link->name) : std::nullopt;
    // A perch of this home whose id holds "@" stays this home's.
    const bool linked = remote && !fs::exists(locate_perch(home, target).perch.dir);
    auto sent = linked ? queue_for_home(outbox, home, target, *remote, request.sender, request.message, request.envelope)
                       : send_with_report(home, target, request.sender, request.message, request.envelope,
                                          request.deadline, request.kept);
    if (!sent) {
      if (sent.error().fatal) return std::unexpected(sent.error());
      SendReport failed = report(target, SendStatus::Queued, Delivery::None);
      failed.error = sent.error().message;
      reports.push_back(std::move(failed));
      continue;
    }
    if (sent->delivery != Delivery::None) {
      records.push_back({request.envelope.id, target, request.message.text(), request.envelope.reply_to,
                         request.envelope.sent_ms, request.envelope.ttl_seconds, request.envelope.urgent,
                         std::string(route_word(sent->delivery))});
    }
    reports.push_back(std::move(*sent));
  }
  // What the sender's perch keeps is for its own later questions (status,
  // threads); a sender without a perch directory keeps nothing, and a failure
  // here takes nothing back from the recipients.
  if (is_valid_perch_id(request.sender)) {
    const fs::Path sender_dir = locate_perch(home, request.sender).perch.dir;
    if (fs::kind(sender_dir) == fs::Kind::Directory) {
      std::optional<Answered> answered;
      if (!request.envelope.reply_to.empty()) answered = Answered{request.envelope.reply_to, request.envelope.sent_ms};
      std::optional<Spool> own_spool;
      Spool& own = request.kept != nullptr ? request.kept->spool(sender_dir) : own_spool.emplace(sender_dir);
      (void)record_sent(own, records, answered, request.deadline);
    }
  }
  return reports;
}

Result<std::vector<std::string>> send_recipients(const Home& home, const std::vector<std::string>& named, bool all,
                                                 const std::string& sender) {
  std::vector<std::string> targets;
  if (all) {
    for (const PerchEntry& perch : list_perches(home)) {
      if (!same_perch_id(perch.id, sender)) targets.push_back(perch.id);
    }
    return targets;
  }
  const auto add = [&](std::string id) {
    if (std::ranges::none_of(targets, [&](const std::string& t) { return same_perch_id(t, id); })) {
      targets.push_back(std::move(id));
    }
  };
  for (const std::string& name : named) {
    if (!utf8::is_valid(name)) return fail("the target is not valid UTF-8 text");
    if (name.size() > 1 && name.front() == '@') {
      auto members = group_members(home, std::string_view(name).substr(1));
      if (!members) return std::unexpected(members.error());
      for (std::string& member : *members) add(std::move(member));
      continue;
    }
    add(name);
  }
  return targets;
}

}  // namespace lumo
