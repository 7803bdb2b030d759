#include "lumo/host/hook_wait.hpp"

#include <optional>
#include <string>

#include "common/perch.hpp"
#include "common/platform/interrupt.hpp"
#include "common/platform/process.hpp"
#include "common/platform/watch.hpp"
#include "common/receiver.hpp"
#include "common/unread.hpp"
#include "common/util/fs.hpp"
#include "lumo/host/hook.hpp"

namespace lumo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxWaiterBytes = 128;

// This waiter's name in the waiter file: its pid and the moment it started,
// so that a later waiter with a recycled pid still differs.
std::string waiter_token() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(platform::current_pid()) + " " +
         std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + "\n";
}

// The waiter file names another waiter (or was removed, or cannot be read).
bool superseded(const fs::Path& file, const std::string& token) {
  auto current = fs::read_regular_file(file, kMaxWaiterBytes);
  return !current || *current != token;
}

}  // namespace

Result<WaitEnd> wait_for_mail(const Home& home, std::string_view payload_text, std::ostream& out,
                              const std::stop_token& stop, const WaitTiming& timing) {
  TRY_ASSIGN(const HookPayload payload, parse_hook_payload(payload_text));
  TRY_ASSIGN(const std::optional<Perch> found, session_perch(home, payload.session_id));
  if (!found) return WaitEnd::NoPerch;
  const Perch& perch = *found;
  if (!perch_is_live(perch.dir)) return WaitEnd::SessionEnded;

  // Taking over comes first: from here on, an older waiter finds the file
  // changed and ends, and senders find this process in the registry.
  const fs::Path waiter_file = perch.dir / kWaiterName;
  const std::string token = waiter_token();
  TRY(fs::replace_file(waiter_file, token, {.regular_only = true, .owner_only_when_new = true}));
  auto watch = platform::DirectoryWatch::open(perch.dir);
  Receiver::Waiter waiter(Receiver::open(home, perch));

  const ShowInParts show = [&](const std::vector<SpoolMessage>& messages) -> std::optional<std::vector<ShownAs>> {
    auto how = write_new_messages(out, home, perch, messages);
    out.flush();
    if (!out) return std::nullopt;
    return how;
  };
  for (;;) {
    if (stop.stop_requested() || platform::stop_requested()) return WaitEnd::Stopped;
    if (superseded(waiter_file, token)) return WaitEnd::Superseded;
    if (!perch_is_live(perch.dir)) return WaitEnd::SessionEnded;
    TRY_ASSIGN(const std::size_t shown, waiter.receiver().take_in_parts(show));
    if (shown > 0) return WaitEnd::Delivered;
    const auto next_look = Clock::now() + timing.slow_look;
    if (watch) {
      if (watch->wait(next_look, stop) == platform::WatchWake::Stopped) return WaitEnd::Stopped;
    } else {
      (void)waiter.wait(next_look);
    }
  }
}

}  // namespace lumo
