#include "lumo/commands/send.hpp"

#include <chrono>
#include <string>

#include "common/lumery.hpp"
#include "common/perch.hpp"
#include "common/platform/net.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/util/utf8.hpp"

namespace lumo {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{2000};

SendReport report(std::string_view target, SendStatus status, Delivery delivery) {
  return {SendOutcome{std::string(target), status, status == SendStatus::Queued}, delivery};
}

// The registered address of `target` when it is one that may be dialled.
std::optional<platform::SocketAddress> registered_dialable(std::string_view target, const fs::Path& lumery) {
  const auto text = registered_address(target, lumery);
  if (!text) return std::nullopt;
  return dialable_address(*text);
}

// Hands the frame to the agent; true only when the agent confirmed it by
// closing the connection in order. An address whose registered process is not
// alive is never dialled (another program may have its port by now); such an
// entry is removed.
bool deliver_directly(const platform::SocketAddress& address, std::string_view target, const fs::Path& lumery,
                      std::string_view sender, std::string_view body) {
  const auto pid = registered_pid(target, lumery);
  if (!pid) return false;
  if (!is_pid_alive(*pid)) {
    (void)unregister(target, lumery);
    return false;
  }
  auto connection = platform::connect(address, kConnectTimeout);
  if (!connection) {
    if (!is_pid_alive(*pid)) (void)unregister(target, lumery);
    return false;
  }
  return deliver_message(*connection, sender, body).has_value();
}

// A target runs when it has a ready marker and its pid runs, its parent pid
// runs, or it records no numeric pid at all.
bool is_running_target(PerchLiveness found) {
  return found != PerchLiveness::NoReady && found != PerchLiveness::Dead;
}

}  // namespace

bool target_alive(std::string_view target) {
  if (!is_valid_perch_id(target)) return false;
  const auto dir = resolve_perch_dir(target);
  return dir && is_running_target(probe_perch(*dir).liveness);
}

Result<Delivery> deliver(std::string_view target, std::string_view sender, std::string_view body) {
  auto lumery = lumery_dir();
  TRY(lumery);
  if (const auto address = registered_dialable(target, *lumery)) {
    if (deliver_directly(*address, target, *lumery, sender, body)) return Delivery::Direct;
  }
  if (auto queued = enqueue_for(target, sender, body); !queued) {
    if (queued.error().fatal) return std::unexpected(queued.error());
    return fail("the message could not be queued: " + queued.error().message);
  }
  return Delivery::Spooled;
}

Result<SendReport> send_with_report(std::string_view target, std::string_view sender, std::string_view body) {
  if (!is_valid_perch_id(target)) return report(target, SendStatus::NoPerch, Delivery::None);

  auto location = locate_perch(target);
  TRY(location);
  const bool alive = is_running_target(probe_perch(location->dir).liveness);
  const auto with_note = [&](SendReport sent) {
    sent.note = std::move(location->fallback_note);
    return sent;
  };
  if (!alive && !fs::exists(location->dir)) return with_note(report(target, SendStatus::NoPerch, Delivery::None));

  const std::string_view trimmed = utf8::trim_unicode_whitespace(body);
  if (trimmed.empty()) return with_note(report(target, SendStatus::EmptyMessage, Delivery::None));

  auto delivery = deliver(target, sender, trimmed);
  TRY(delivery);
  return with_note(report(target, alive ? SendStatus::Sent : SendStatus::Queued, *delivery));
}

}  // namespace lumo
