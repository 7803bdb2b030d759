#include "lumo/doctor/checks_link.hpp"

#include <string>

#include "common/link/link_settings.hpp"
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
    return one(CheckStatus::Warn, named + ": server reachable, but this home's consumer is not there (run \"lumo "
                                          "link run\"): " + problem + "; " + outbox);
  }
  const bool behind = answer.value("outbox", 0) > 0 || answer.value("waiting", 0) > 0 ||
                      answer.value("unacknowledged", 0) > 0;
  return one(behind ? CheckStatus::Warn : CheckStatus::Pass,
             named + ": stream and consumer present; " + number(answer.value("waiting", json::Value())) +
                 " waiting for this home on the server, " + number(answer.value("unacknowledged", json::Value())) +
                 " not yet acknowledged; " + outbox + (behind ? " (is \"lumo link run\" running?)" : ""));
}

}  // namespace lumo
