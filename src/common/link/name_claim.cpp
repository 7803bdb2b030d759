#include "common/link/name_claim.hpp"

#include <algorithm>
#include <chrono>

#include "common/envelope.hpp"
#include "common/link/relay.hpp"

namespace lumo {
namespace {

constexpr std::int64_t kStaleMs = std::chrono::duration_cast<std::chrono::milliseconds>(kPresenceStale).count();

std::unexpected<Error> name_taken(std::string_view name, const std::string& how) {
  return std::unexpected(Error{"another home runs a link under the name " + std::string(name) + " (" + std::string(how) +
               "); one name is one home: give this home a name of its own with lumo link --name NAME"});
}

}  // namespace

NameClaim::NameClaim(std::string name, std::string owner)
    : name_(std::move(name)), owner_(std::move(owner)), run_(new_message_id()) {}

Result<std::optional<LinkProblem>> NameClaim::tell(LinkClient& client, std::string_view list_json,
                                                  std::int64_t now_ms) {
  const std::string value = presence_value(name_, now_ms, list_json, owner_, run_);
  // Twice at most: a write that met another's is looked at once more (it may
  // be this run's own write whose answer was lost, or a server that lost its
  // store), then decided.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!last_) {
      auto entry = client.presence_of(name_);
      if (!entry) return entry.error();
      last_ = 0;
      if (*entry) {
        last_ = (*entry)->revision;
        const auto other = parse_presence(name_, (*entry)->value);
        const bool ours = other && other->run == run_;
        if (other && !ours) {
          const std::int64_t age_ms = now_ms - other->updated_ms;
          if (held_) {
            return name_taken(name_, "a link that started after this one wrote over its entry " +
                                         std::to_string(std::max<std::int64_t>(age_ms, 0) / 1000) + " s ago");
          }
          if (!other->owner.empty() && other->owner != owner_ && age_ms < kStaleMs) {
            return name_taken(name_, "it told the server about its perches " +
                                         std::to_string(std::max<std::int64_t>(age_ms, 0) / 1000) + " s ago");
          }
        }
      }
    }
    auto written = client.put_presence(name_, value, *last_);
    if (!written) {
      last_.reset();  // the write may have been done: look before the next
      return written.error();
    }
    if (*written) {
      last_ = **written;
      held_ = true;
      return std::nullopt;
    }
    // Another link wrote the entry since it was looked at.
    last_.reset();
    if (!held_) return name_taken(name_, "its link wrote the name's entry as this one started");
  }
  return name_taken(name_, "its link keeps writing over this one's entry");
}

}  // namespace lumo
