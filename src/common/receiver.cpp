#include "common/receiver.hpp"

#include <algorithm>
#include <thread>

#include "common/platform/interrupt.hpp"
#include "common/platform/process.hpp"
#include "common/protocol.hpp"
#include "common/spool.hpp"
#include "common/perch.hpp"
#include "common/util/utc_time.hpp"
#include "common/text/utf8.hpp"

namespace lumo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kSlice{100};      // between looks at the marker and the stop request
constexpr std::chrono::milliseconds kSpoolLook{1000};  // between unconditional looks at the spool
constexpr int kBurst = 64;  // connections served in a row before the reader gets its turn


}  // namespace

std::unique_ptr<Receiver> Receiver::start(const Home& home, const Perch& perch) {
  std::unique_ptr<Receiver> receiver(new Receiver(perch.dir, home.lumery));
  auto listener = platform::Listener::bind_loopback();
  if (!listener) return receiver;
  Registration entry{perch.id, platform::to_text(listener->address()), platform::current_pid(),
                     utc_time_text(std::chrono::system_clock::now())};
  receiver->listener_ = std::move(*listener);
  receiver->replaced_ = registered_entry(entry.id, home.lumery);
  if (register_agent(entry, home.lumery)) receiver->entry_ = std::move(entry);
  return receiver;
}

Receiver::~Receiver() {
  if (!entry_) return;
  const auto removed = unregister_own(*entry_, lumery_);
  if (removed && *removed && replaced_ && replaced_->pid != entry_->pid && platform::is_pid_alive(replaced_->pid)) {
    (void)register_agent(*replaced_, lumery_);
  }
}

std::optional<std::string> Receiver::address() const {
  if (!listener_) return std::nullopt;
  return platform::to_text(listener_->address());
}

bool Receiver::wait(Clock::time_point until, bool heed_marker) {
  const auto look = Clock::now() + kSpoolLook;
  for (;;) {
    if (platform::stop_requested()) return false;
    const auto now = Clock::now();
    if (now >= until) return false;
    if ((heed_marker && fs::exists(spool_.dir() / kHasMessagesName)) || now >= look) return true;
    const auto slice = std::min<Clock::duration>(kSlice, until - now);
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(slice);
    if (!listener_) {
      std::this_thread::sleep_for(wait_ms);
      continue;
    }
    auto accepted = listener_->accept(wait_ms);
    if (!accepted) {
      std::this_thread::sleep_for(wait_ms);  // a failing accept must not spin
      continue;
    }
    if (*accepted && serve(**accepted)) {
      serve_waiting();
      return true;
    }
  }
}

// Senders that connected while a frame was being stored are served before the
// reader takes the batch: each of them waits for its own message to be
// stored, not for the messages before it to be shown.
void Receiver::serve_waiting() {
  for (int i = 0; i < kBurst; ++i) {
    auto accepted = listener_->accept(std::chrono::milliseconds{0});
    if (!accepted || !*accepted) return;
    serve(**accepted);
  }
}

bool Receiver::serve(platform::Connection& connection) {
  auto frame = read_frame(connection);
  if (!frame) {
    refuse_frame(connection);
    return false;
  }
  const Payload payload = parse_payload(utf8::decode_lossy(*frame));
  if (!enqueue_message(spool_, payload.from_id, payload.body)) {
    refuse_frame(connection);
    return false;
  }
  connection.close();
  return true;
}

}  // namespace lumo
