#include "lumo/doctor/checks_link.hpp"

#include <chrono>
#include <string>

#include "common/link/link_settings.hpp"
#include "common/link/link_state.hpp"
#include "common/platform/program_path.hpp"
#include "common/platform/spawn.hpp"
#include "common/util/json.hpp"

namespace lumo {
namespace {

constexpr std::chrono::seconds kAskLink{10};

CheckRecords one(CheckStatus status, std::string message) {
  return std::vector<CheckRecord>{CheckRecord{"link", status, std::move(message)}};
}

std::string number(const json::Value& value) {
  return value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>()) : std::string("?");
}

}  // namespace

CheckRecords check_link(const Home& home, bool /*fix*/) {
  auto settings = load_link_settings(home);
  if (!settings) return one(CheckStatus::Fail, settings.error().message);
  if (!*settings) return std::vector<CheckRecord>{};
  const LinkSettings& link = **settings;
  const std::string named = "home " + link.name + " at " + link.server;
  // The link program speaks to the server; the doctor asks it, as `lumo link status --json` does.
  const auto self = platform::running_program_path();
  const fs::Path program =
      self ? self->parent_path() / fs::to_path("lumo-link" + fs::path_text(self->extension())) : fs::Path();
  if (!self || fs::kind(program) != fs::Kind::File) {
    return one(CheckStatus::Warn, named + ": cannot ask the server: lumo-link is not installed beside lumo");
  }
  platform::RunRequest request{fs::path_text(program), {"status", "--json"}, std::nullopt, kAskLink, false};
  const auto ran = platform::run_program(request);
  const auto status = ran ? json::parse(ran->out) : fail("lumo-link did not answer");
  if (!ran || !status || !status->is_object()) {
    return one(CheckStatus::Warn, named + ": lumo-link status gave no answer" +
                                      (ran ? std::string() : ": " + ran.error().text));
  }
  const auto& answer = *status;
  const std::string outbox = number(answer.value("outbox", json::Value())) + " in the outbox";
  const std::string problem = answer.value("problem", json::Value()).is_string()
                                  ? answer["problem"].get<std::string>()
                                  : std::string();
  if (!answer.value("reachable", false)) {
    return one(CheckStatus::Warn, named + ": server not reachable (" + problem + "); " + outbox);
  }
  if (!answer.value("consumer", false)) {
    const auto state = read_link_state(home);
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::string hint = link_running(state, now_ms) == LinkRunning::Stopped
                                 ? std::string("run \"lumo link run\"")
                                 : "lumo link run (pid " + std::to_string(state->pid) + ") runs and makes it again";
    return one(CheckStatus::Warn,
               named + ": server reachable, but this home's consumer is not there (" + hint + "): " + problem + "; " +
                   outbox);
  }
  const bool behind = answer.value("outbox", 0) > 0 || answer.value("waiting", 0) > 0 ||
                      answer.value("unacknowledged", 0) > 0;
  // Whether this home's link runs, and moves mail, by what it last said.
  const auto state = read_link_state(home);
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string running;
  const LinkRunning standing = link_running(state, now_ms);
  switch (standing) {
    case LinkRunning::Running:
      running = "; lumo link run is running (pid " + std::to_string(state->pid) + ")";
      break;
    case LinkRunning::Stalled:
      running = "; lumo link run (pid " + std::to_string(state->pid) + ") runs but has moved no mail for " +
                std::to_string((now_ms - state->progress_ms) / 1000) + " s: " + state->problem;
      break;
    case LinkRunning::Stopped:
      running = "; lumo link run is not running" + std::string(behind ? " (start it: lumo link run)" : "");
      break;
  }
  const bool warn = standing == LinkRunning::Stalled || (behind && standing == LinkRunning::Stopped);
  return one(warn ? CheckStatus::Warn : CheckStatus::Pass,
             named + ": stream and consumer present; " + number(answer.value("waiting", json::Value())) +
                 " waiting for this home on the server, " + number(answer.value("unacknowledged", json::Value())) +
                 " not yet acknowledged; " + outbox + running);
}

}  // namespace lumo
