#include "lumo/commands/send.hpp"

#include <chrono>
#include <string>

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

// The registered address of `target` when it is one that may be dialled.
std::optional<platform::SocketAddress> registered_dialable(const Home& home, const Perch& target) {
  const auto text = registered_address(target.id, home.lumery);
  if (!text) return std::nullopt;
  return dialable_address(*text);
}

// Hands the frame to the agent; true only when the agent confirmed it by
// closing the connection in order. An address whose registered process is not
// alive is never dialled (another program may have its port by now); such an
// entry is removed.
bool deliver_directly(const Home& home, const platform::SocketAddress& address, const Perch& target,
                      std::string_view sender, std::string_view body) {
  const auto pid = registered_pid(target.id, home.lumery);
  if (!pid) return false;
  if (!is_pid_alive(*pid)) {
    (void)unregister(target.id, home.lumery);
    return false;
  }
  auto connection = platform::connect(address, kConnectTimeout);
  if (!connection) {
    if (!is_pid_alive(*pid)) (void)unregister(target.id, home.lumery);
    return false;
  }
  return deliver_message(*connection, sender, body).has_value();
}

}  // namespace

bool target_alive(const Home& home, std::string_view target) {
  return is_valid_perch_id(target) && is_online(probe_perch(locate_perch(home, target).perch.dir).liveness);
}

Result<Delivery> deliver(const Home& home, const Perch& target, std::string_view sender, std::string_view body) {
  if (const auto address = registered_dialable(home, target)) {
    if (deliver_directly(home, *address, target, sender, body)) return Delivery::Direct;
  }
  if (auto queued = enqueue_message(target.dir, sender, body); !queued) {
    if (queued.error().fatal) return std::unexpected(queued.error());
    return fail("the message could not be queued: " + queued.error().message);
  }
  return Delivery::Spooled;
}

Result<SendReport> send_with_report(const Home& home, std::string_view target, std::string_view sender,
                                    std::string_view body) {
  if (!is_valid_perch_id(target)) return report(target, SendStatus::NoPerch, Delivery::None);

  PerchLocation location = locate_perch(home, target);
  const bool alive = is_online(probe_perch(location.perch.dir).liveness);
  const auto with_note = [&](SendReport sent) {
    sent.note = std::move(location.fallback_note);
    return sent;
  };
  if (!alive && !fs::exists(location.perch.dir)) return with_note(report(target, SendStatus::NoPerch, Delivery::None));

  const std::string_view trimmed = utf8::trim_unicode_whitespace(body);
  if (trimmed.empty()) return with_note(report(target, SendStatus::EmptyMessage, Delivery::None));

  TRY_ASSIGN(const Delivery delivery, deliver(home, location.perch, sender, trimmed));
  return with_note(report(target, alive ? SendStatus::Sent : SendStatus::Queued, delivery));
}

}  // namespace lumo
