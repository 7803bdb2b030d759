#include "lumo/send.hpp"

#include <chrono>
#include <string>

#include "common/lumery.hpp"
#include "common/perch_path.hpp"
#include "common/platform/net.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "common/util/utf8.hpp"

namespace lumo {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{2000};

SendReport report(std::string_view target, SendStatus status, Delivery delivery) {
  return {SendOutcome{std::string(target), status, status == SendStatus::Queued}, delivery};
}

// The registered address of `target` when it is one this sender may dial: a
// numeric loopback address. Anything else means the agent cannot be reached.
std::optional<platform::SocketAddress> dialable_address(std::string_view target, const fs::Path& lumery) {
  const auto text = registered_address(target, lumery);
  if (!text) return std::nullopt;
  const auto address = platform::parse_socket_address(*text);
  if (!address || !platform::is_loopback(*address)) return std::nullopt;
  return address;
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

}  // namespace

bool target_alive(std::string_view target) {
  if (!is_valid_perch_id(target)) return false;
  const auto ready = resolve_ready_path(target);
  if (!ready || !fs::exists(*ready)) return false;
  const fs::Path dir = ready->parent_path();
  const auto pid = read_pid(dir);
  if (!pid) return true;
  if (is_pid_alive(*pid)) return true;
  const auto parent = read_parent_pid(dir);
  return parent && is_pid_alive(*parent);
}

Result<Delivery> deliver(std::string_view target, std::string_view sender, std::string_view body) {
  auto lumery = lumery_dir();
  if (!lumery) return std::unexpected(lumery.error());
  if (const auto address = dialable_address(target, *lumery)) {
    if (deliver_directly(*address, target, *lumery, sender, body)) return Delivery::Direct;
  }
  if (auto queued = enqueue_for(target, sender, body); !queued) {
    return fail("the message could not be queued: " + queued.error().message);
  }
  return Delivery::Spooled;
}

Result<SendReport> send_with_report(std::string_view target, std::string_view sender, std::string_view body) {
  if (!is_valid_perch_id(target)) return report(target, SendStatus::NoPerch, Delivery::None);

  auto ready = resolve_ready_path(target);
  if (!ready) return std::unexpected(ready.error());
  const bool alive = fs::exists(*ready) && target_alive(target);

  auto dir = resolve_perch_dir(target);
  if (!dir) return std::unexpected(dir.error());
  if (!alive && !fs::exists(*dir)) return report(target, SendStatus::NoPerch, Delivery::None);

  const std::string_view trimmed = utf8::trim_unicode_whitespace(body);
  if (trimmed.empty()) return report(target, SendStatus::EmptyMessage, Delivery::None);

  auto delivery = deliver(target, sender, trimmed);
  if (!delivery) return std::unexpected(delivery.error());
  return report(target, alive ? SendStatus::Sent : SendStatus::Queued, *delivery);
}

Result<SendOutcome> send(std::string_view target, std::string_view sender, std::string_view body) {
  auto sent = send_with_report(target, sender, body);
  if (!sent) return std::unexpected(sent.error());
  return sent->outcome;
}

}  // namespace lumo
