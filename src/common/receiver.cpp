#include "common/receiver.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "common/message.hpp"
#include "common/perch.hpp"
#include "common/platform/env.hpp"
#include "common/platform/interrupt.hpp"
#include "common/platform/listen.hpp"
#include "common/platform/process.hpp"
#include "common/protocol.hpp"
#include "common/spool.hpp"
#include "common/text/utf8.hpp"
#include "common/util/utc_time.hpp"

namespace lumo {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds kSlice{100};      // between looks at the marker and the stop request
constexpr std::chrono::milliseconds kSpoolLook{1000};  // between unconditional looks at the spool
constexpr std::size_t kMaxReaders = 16;               // connections read at once; more wait to be accepted

bool marker_is_set(const fs::Path& perch_dir) { return fs::kind(perch_dir / kHasMessagesName) == fs::Kind::File; }

// The rules a sender's own `lumo` applies before it sends: a sender that is
// a perch id (or none) and a body with something in it.
bool acceptable(const Payload& payload) {
  if (!payload.from_id.empty() && !is_valid_perch_id(payload.from_id)) return false;
  const auto body = checked_body(payload.body);
  return body && !body->empty();
}

}  // namespace

struct Receiver::Intake {
  explicit Intake(fs::Path perch_dir) : store(std::move(perch_dir)) {}

  std::mutex store_lock;  // one thread at a time on the serving threads' spool connection
  Spool store;

  std::mutex lock;
  std::condition_variable changed;
  std::uint64_t stored = 0;     // frames stored, and replies set aside for their waiters
  std::uint64_t strangers = 0;  // connections refused as another user's

  void count_change() {
    {
      const std::scoped_lock guard(lock);
      ++stored;
    }
    changed.notify_all();
  }

  // Reads one frame and, when it may be stored, stores it and confirms.
  void serve(platform::Connection connection, const std::stop_token& stop) {
    // Where the system cannot tell whose the peer is, as before: taken.
    if (connection.peer_is_this_user() == false) {
      connection.abort();
      {
        const std::scoped_lock guard(lock);
        ++strangers;
      }
      changed.notify_all();
      return;
    }
    const auto frame = read_frame(connection, stop);
    if (!frame) {
      refuse_frame(connection);
      return;
    }
    const Payload payload = parse_payload(utf8::decode_lossy(*frame));
    // A sender that gave up has queued the message itself by now.
    if (!acceptable(payload) || connection.peer_reset()) {
      refuse_frame(connection);
      return;
    }
    // Confirmed the moment the row is committed: a receiver killed between
    // the two leaves a message stored that its sender also queues.
    bool kept = false;
    {
      const std::scoped_lock guard(store_lock);
      const auto end = [&] { connection.end_in_order(); };
      kept = payload.envelope ? enqueue_message(store, payload.from_id, payload.body, *payload.envelope, end).has_value()
                              : enqueue_message(store, payload.from_id, payload.body, end).has_value();
    }
    if (!kept) {
      refuse_frame(connection);
      return;
    }
    count_change();
  }
};

namespace {

// Accepts connections until stopped and reads each on a thread of its own.
// Stopping stops the readers too (the jthreads ask and wait on the way out).
void serve_connections(const std::stop_token& stop, platform::Listener listener,
                       const std::shared_ptr<Receiver::Intake>& intake) {
  struct Reader {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Reader> readers;
  while (!stop.stop_requested()) {
    std::erase_if(readers, [](const Reader& r) { return r.done->load(); });
    if (readers.size() >= kMaxReaders) {
      std::this_thread::sleep_for(std::chrono::milliseconds{10});
      continue;
    }
    auto accepted = listener.accept(kSlice);
    if (stop.stop_requested()) break;  // the connection that woke the accept on the way out
    if (!accepted) {
      std::this_thread::sleep_for(kSlice);  // a failing accept must not spin
      continue;
    }
    if (!*accepted) continue;
    auto done = std::make_shared<std::atomic<bool>>(false);
    readers.push_back({done, std::jthread([intake, done, connection = std::move(**accepted)](
                                              const std::stop_token& reader_stop) mutable {
                         intake->serve(std::move(connection), reader_stop);
                         done->store(true);
                       })});
  }
}

}  // namespace

struct Receiver::Expected {
  std::string from_id;
  std::int64_t after_id = 0;
  std::optional<SpoolMessage> held;  // set aside for the waiter, claimed by this process
};

namespace {

// The receivers of this process, by perch directory; each lives while some
// part of the process holds it.
std::mutex g_open_lock;
std::map<fs::Path, std::weak_ptr<Receiver>>& open_receivers() {
  static std::map<fs::Path, std::weak_ptr<Receiver>> receivers;
  return receivers;
}

}  // namespace

Receiver::Receiver(const Home& home, Perch perch)
    : perch_(std::move(perch)), lumery_(home.lumery), intake_(std::make_shared<Intake>(perch_.dir)), reader_(perch_.dir) {}

std::shared_ptr<Receiver> Receiver::open(const Home& home, const Perch& perch) {
  const std::scoped_lock guard(g_open_lock);
  auto& receivers = open_receivers();
  std::erase_if(receivers, [](const auto& entry) { return entry.second.expired(); });
  if (const auto it = receivers.find(perch.dir); it != receivers.end()) {
    if (auto shared = it->second.lock()) return shared;
  }
  std::shared_ptr<Receiver> receiver(new Receiver(home, perch));
  receiver->start_listening(home);
  receivers[perch.dir] = receiver;
  return receiver;
}

void Receiver::start_listening(const Home& home) {
  auto listener = platform::Listener::bind_loopback();
  if (!listener) return;
  settle_after_start(platform::current_pid(), std::chrono::milliseconds{1});
  const auto now = std::chrono::system_clock::now();
  Registration entry{perch_.id, platform::to_text(listener->address()), platform::current_pid(), utc_time_text(now),
                     std::chrono::floor<std::chrono::milliseconds>(now).time_since_epoch().count(),
                     platform::system_name(), /*reads_envelopes=*/true};
  address_ = entry.address;
  server_ = std::jthread(serve_connections, std::move(*listener), intake_);
  replaced_ = registered_entry(entry.id, home.lumery);
  if (register_agent(entry, home.lumery)) entry_ = std::move(entry);
}

Receiver::~Receiver() {
  // Senders stop finding this receiver first; then the listener closes, and
  // connections it never answered reset, so their senders queue.
  std::optional<bool> removed;
  if (entry_) {
    const auto done = unregister_own(*entry_, lumery_);
    if (done) removed = *done;
  }
  if (server_.joinable()) {
    server_.request_stop();
    // A connection of its own ends the accept at once, instead of at the end
    // of its slice: a reader that got its message exits without waiting.
    if (const auto address = address_ ? platform::parse_socket_address(*address_) : std::nullopt) {
      (void)platform::connect(*address, kSlice);
    }
    server_.join();
  }
  if (removed.value_or(false) && replaced_ && replaced_->pid != entry_->pid &&
      registered_process(replaced_->pid, replaced_->started, replaced_->started_ms, replaced_->system) ==
          RecordedProcess::Runs) {
    (void)register_agent(*replaced_, lumery_);
  }
}

void Receiver::tell_waiters() { intake_->count_change(); }

void Receiver::set_aside_replies(const Deadline& deadline) {
  bool any = false;
  for (const auto& expected : expected_) {
    if (expected->held) continue;
    if (fs::kind(perch_.dir / kSpoolName) == fs::Kind::Absent) return;
    auto claimed = claim_pending(reader_, platform::current_pid(), ClaimFilter{expected->from_id, 1, expected->after_id}, deadline);
    if (!claimed || claimed->empty()) continue;
    expected->held = std::move(claimed->front());
    any = true;
  }
  if (any) tell_waiters();
}

Result<std::size_t> Receiver::take(const ShowMessages& show, const ClaimFilter& filter, const Deadline& deadline) {
  std::unique_lock guard(reader_lock_);
  set_aside_replies(deadline);
  // The lock is not held while the messages are shown: a slow reader does
  // not hold the others, and the rows it claimed are its own meanwhile.
  return take_unread(reader_, [&](const std::vector<SpoolMessage>& batch) {
    guard.unlock();
    const bool shown = show(batch);
    guard.lock();
    return shown;
  }, filter, deadline);
}

Result<std::size_t> Receiver::take_in_parts(const ShowInParts& show, const Deadline& deadline) {
  std::unique_lock guard(reader_lock_);
  set_aside_replies(deadline);
  return take_unread_in_parts(reader_, [&](const std::vector<SpoolMessage>& batch) {
    guard.unlock();
    auto shown = show(batch);
    guard.lock();
    return shown;
  }, {}, deadline);
}

Result<std::vector<SpoolMessage>> Receiver::peek(const Deadline& deadline) {
  const std::scoped_lock guard(reader_lock_);
  set_aside_replies(deadline);
  return peek_unread(reader_, deadline);
}

void Receiver::forget(const std::shared_ptr<Expected>& expected) {
  std::optional<std::int64_t> released;
  {
    const std::scoped_lock guard(reader_lock_);
    std::erase(expected_, expected);
    if (expected->held) {
      released = expected->held->id;
      (void)release_claimed(reader_, platform::current_pid(), {*released});
      expected->held.reset();
    }
  }
  if (released) tell_waiters();  // it waits again, for the other readers
}

Receiver::Waiter::Waiter(std::shared_ptr<Receiver> receiver, Notice notice)
    : receiver_(std::move(receiver)), notice_(std::move(notice)) {
  const std::scoped_lock guard(receiver_->intake_->lock);
  seen_ = receiver_->intake_->stored;
  refused_ = receiver_->intake_->strangers;
}

Receiver::Waiter::~Waiter() {
  if (expected_) receiver_->forget(expected_);
}

void Receiver::Waiter::expect_reply(std::string from_id, std::int64_t after_id) {
  if (expected_) receiver_->forget(expected_);
  expected_ = std::make_shared<Expected>(Expected{std::move(from_id), after_id, std::nullopt});
  const std::scoped_lock guard(receiver_->reader_lock_);
  receiver_->expected_.push_back(expected_);
}

Result<std::size_t> Receiver::Waiter::take_reply(const ShowMessages& show, const Deadline& deadline) {
  if (!expected_) return 0;
  Receiver& receiver = *receiver_;
  std::unique_lock guard(receiver.reader_lock_);
  receiver.set_aside_replies(deadline);
  if (!expected_->held) return 0;
  const SpoolMessage reply = *expected_->held;
  guard.unlock();
  const bool shown = show({reply});
  guard.lock();
  expected_->held.reset();
  const std::uint32_t reader = platform::current_pid();
  if (!shown) {
    (void)release_claimed(receiver.reader_, reader, {reply.id});
    return fail("the reply could not be written out; it waits again");
  }
  TRY(confirm_claimed(receiver.reader_, reader, {reply.id}, deadline));
  return 1;
}

bool Receiver::Waiter::wait(Clock::time_point until, bool heed_marker, std::stop_token stop) {
  Intake& intake = *receiver_->intake_;
  const fs::Path& dir = receiver_->perch_.dir;
  const auto look = Clock::now() + kSpoolLook;
  const std::stop_callback woken(stop, [intake = receiver_->intake_] { intake->changed.notify_all(); });
  std::unique_lock guard(intake.lock);
  for (;;) {
    if (intake.strangers != refused_) {
      const auto count = intake.strangers - std::exchange(refused_, intake.strangers);
      if (notice_) {
        guard.unlock();
        notice_("refused " + std::to_string(count) + (count == 1 ? " connection" : " connections") +
                " from another user's process: only this user's agents may deliver here");
        guard.lock();
      }
    }
    if (intake.stored != seen_) {
      seen_ = intake.stored;
      return true;
    }
    if (platform::stop_requested() || stop.stop_requested()) return false;
    const auto now = Clock::now();
    if (now >= until) return false;
    if ((heed_marker && marker_is_set(dir)) || now >= look) return true;
    intake.changed.wait_until(guard, std::min({now + kSlice, until, look}));
  }
}

}  // namespace lumo
