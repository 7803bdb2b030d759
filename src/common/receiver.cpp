#include "common/receiver.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "common/message.hpp"
#include "common/perch.hpp"
#include "common/platform/env.hpp"
#include "common/platform/interrupt.hpp"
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
  HeldSpool store;

  std::mutex lock;
  std::condition_variable changed;
  std::uint64_t stored = 0;
  std::uint64_t strangers = 0;  // connections refused as another user's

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
    {
      const std::scoped_lock guard(lock);
      ++stored;
    }
    changed.notify_all();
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

Receiver::Receiver(fs::Path perch_dir, fs::Path lumery)
    : spool_(perch_dir), lumery_(std::move(lumery)), intake_(std::make_shared<Intake>(std::move(perch_dir))) {}

std::unique_ptr<Receiver> Receiver::start(const Home& home, const Perch& perch, Notice notice) {
  std::unique_ptr<Receiver> receiver(new Receiver(perch.dir, home.lumery));
  receiver->notice_ = std::move(notice);
  auto listener = platform::Listener::bind_loopback();
  if (!listener) return receiver;
  settle_after_start(platform::current_pid(), std::chrono::milliseconds{1});
  const auto now = std::chrono::system_clock::now();
  Registration entry{perch.id, platform::to_text(listener->address()), platform::current_pid(), utc_time_text(now),
                     std::chrono::floor<std::chrono::milliseconds>(now).time_since_epoch().count(),
                     platform::system_name(), /*reads_envelopes=*/true};
  receiver->address_ = entry.address;
  receiver->server_ = std::jthread(serve_connections, std::move(*listener), receiver->intake_);
  receiver->replaced_ = registered_entry(entry.id, home.lumery);
  if (register_agent(entry, home.lumery)) receiver->entry_ = std::move(entry);
  return receiver;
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

bool Receiver::wait(Clock::time_point until, bool heed_marker, std::stop_token stop) {
  const auto look = Clock::now() + kSpoolLook;
  const std::stop_callback woken(stop, [intake = intake_] { intake->changed.notify_all(); });
  std::unique_lock guard(intake_->lock);
  for (;;) {
    if (intake_->strangers != refused_) {
      const auto count = intake_->strangers - std::exchange(refused_, intake_->strangers);
      if (notice_) {
        guard.unlock();
        notice_("refused " + std::to_string(count) + (count == 1 ? " connection" : " connections") +
                " from another user's process: only this user's agents may deliver here");
        guard.lock();
      }
    }
    if (intake_->stored != seen_) {
      seen_ = intake_->stored;
      return true;
    }
    if (platform::stop_requested() || stop.stop_requested()) return false;
    const auto now = Clock::now();
    if (now >= until) return false;
    if ((heed_marker && marker_is_set(spool_.dir())) || now >= look) return true;
    intake_->changed.wait_until(guard, std::min({now + kSlice, until, look}));
  }
}

}  // namespace lumo
