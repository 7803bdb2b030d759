#include "lumo/doctor/checks_link.hpp"

#include <string>

#include "common/link/link_settings.hpp"
#include "common/link/relay.hpp"

namespace lumo {

CheckRecords check_link(const Home& home, bool /*fix*/) {
  auto settings = load_link_settings(home);
  if (!settings) return std::vector<CheckRecord>{CheckRecord{"link", CheckStatus::Fail, settings.error().message}};
  if (!*settings) return std::vector<CheckRecord>{};
  const LinkSettings& link = **settings;
  const LinkHealth health = link_health(home, link);
  const std::string named = "home " + link.name + " at " + link.server;
  const std::string outbox = std::to_string(health.outbox) + " in the outbox";
  if (!health.reachable) {
    return std::vector<CheckRecord>{CheckRecord{"link", CheckStatus::Warn, named + ": server not reachable (" + health.problem + "); " +
                                                        outbox}};
  }
  if (!health.backlog) {
    return std::vector<CheckRecord>{CheckRecord{"link", CheckStatus::Warn,
                         named + ": server reachable, but this home's consumer is not there (run \"lumo link run\"): " +
                             health.problem + "; " + outbox}};
  }
  const std::string behind = std::to_string(health.backlog->waiting) + " waiting for this home on the server, " +
                             std::to_string(health.backlog->unacknowledged) + " not yet acknowledged";
  const bool behind_any = health.outbox > 0 || health.backlog->waiting > 0 || health.backlog->unacknowledged > 0;
  return std::vector<CheckRecord>{CheckRecord{"link", behind_any ? CheckStatus::Warn : CheckStatus::Pass,
                       named + ": stream and consumer present; " + behind + "; " + outbox +
                           (behind_any ? " (is \"lumo link run\" running?)" : "")}};
}

}  // namespace lumo
