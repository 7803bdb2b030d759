// lumo-link: the part of lumo that speaks to the NATS server, a program of
// its own so that the client library (and what it brings) never slows the
// start of every other command. lumo hands `link run`, `link status` and
// `list --all-homes` over to it.
//
//   lumo-link run            move the mail until interrupted
//   lumo-link status [--json]
//   lumo-link homes [--json] every linked home's perches
//   lumo-link prepare NAME... the homes' streams and consumers, as an administrator

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/link/link_settings.hpp"
#include "common/link/nats_client.hpp"
#include "common/link/outbox.hpp"
#include "common/link/relay.hpp"
#include "common/platform/broken_pipe.hpp"
#include "common/platform/files.hpp"
#include "common/platform/interrupt.hpp"
#include "common/platform/terminal.hpp"
#include "common/util/display.hpp"
#include "common/util/json.hpp"
#include "common/util/utc_time.hpp"
#include "lumo/cli/cli_command.hpp"
#include "common/core/list.hpp"

namespace lumo::cli {
namespace {

int run_status(const Streams& io, bool json) {
  auto home = command_home();
  if (!home) return report_error(io, home.error());
  auto settings = load_link_settings(*home);
  if (!settings) return report_error(io, settings.error());
  if (!*settings) {
    if (json) {
      io.out << nlohmann::ordered_json{{"linked", false}, {"outbox", outbox_waiting(*home)}}.dump() << "\n";
    } else {
      io.out << "this home is not linked; link it with: lumo link --server URL\n";
    }
    return flushed(io) ? kExitOk : kExitFailure;
  }
  const LinkSettings& link = **settings;
  const LinkHealth health =
      link_health(*home, [&](std::chrono::milliseconds timeout) { return connect_nats(link, timeout); });
  const std::string& problem = health.problem;
  const auto& backlog = health.backlog;
  const bool reachable = health.reachable;
  const std::int64_t outbox_count = health.outbox;
  if (json) {
    nlohmann::ordered_json out{{"linked", true},
                               {"name", link.name},
                               {"server", link.server},
                               {"tls", uses_tls(link)},
                               {"outbox", outbox_count},
                               {"reachable", reachable},
                               {"consumer", backlog.has_value()},
                               {"waiting", backlog ? nlohmann::ordered_json(backlog->waiting) : nullptr},
                               {"unacknowledged", backlog ? nlohmann::ordered_json(backlog->unacknowledged) : nullptr},
                               {"problem", problem.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(problem)}};
    io.out << out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    return flushed(io) ? kExitOk : kExitFailure;
  }
  io.out << "home " << escape_for_terminal(link.name) << ", linked to " << escape_for_terminal(link.server)
         << (uses_tls(link) ? " over TLS" : " in plain text") << " (" << escape_for_terminal(sign_in_text(link))
         << ")\n";
  io.out << "outbox: " << outbox_count << " waiting to be published\n";
  if (!reachable) {
    io.out << "server: not reachable: " << escape_for_terminal(problem) << "\n";
  } else if (!backlog) {
    io.out << "server: reachable; this home's consumer is not there yet (\"lumo link run\" makes it): "
           << escape_for_terminal(problem) << "\n";
  } else {
    io.out << "server: reachable at " << escape_for_terminal(health.connected) << "; " << backlog->waiting
           << " waiting for this home, " << backlog->unacknowledged << " taken but not yet acknowledged\n";
  }
  return flushed(io) ? kExitOk : kExitFailure;
}

int run_relay(const Streams& io) {
  auto home = command_home();
  if (!home) return report_error(io, home.error());
  auto settings = load_link_settings(*home);
  if (!settings) return report_error(io, settings.error());
  if (!*settings) return report_error(io, Error{"this home is not linked; link it with: lumo link --server URL"});
  platform::catch_stop_requests();
  const Home& here = *home;
  const RelayHooks hooks{
      [&io](const std::string& line) { io.err << "lumo link: " << escape_for_terminal(line) << "\n" << std::flush; },
      [] { return platform::stop_requested(); },
      [&here]() -> std::optional<std::string> {
        auto listed = list(here, ListOptions{.include_avels = true});
        if (!listed) return std::nullopt;
        auto json = to_json(*listed);
        if (!json) return std::nullopt;
        return *json;
      }};
  const LinkSettings& link = **settings;
  auto counts =
      run_link(*home, link, [&](std::chrono::milliseconds timeout) { return connect_nats(link, timeout); }, hooks);
  if (!counts) return report_error(io, counts.error());
  io.err << "lumo link: stopped; published " << counts->published << ", stored " << counts->stored
         << " (and " << counts->duplicates << " repeats), undeliverable " << counts->undeliverable << ", receipts "
         << counts->receipts << ", progress told " << counts->told << "\n";
  return kExitOk;
}

// A home's `list --json` read back; none when it is not that form.
std::optional<ListOutcome> list_from_json(std::string_view text) {
  auto document = json::parse(text);
  if (!document || !document->is_object()) return std::nullopt;
  ListOutcome outcome;
  for (const auto& [key, rows] : {std::pair{"online", &outcome.online}, std::pair{"offline", &outcome.offline}}) {
    const auto found = document->find(key);
    if (found == document->end() || !found->is_array()) return std::nullopt;
    for (const json::Value& row : *found) {
      if (!row.is_object()) return std::nullopt;
      const auto id = row.find("id");
      const auto pending = row.find("pending");
      const auto state = row.find("state");
      const auto online = row.find("online");
      const auto live = row.find("is_live");
      if (id == row.end() || !id->is_string() || pending == row.end() || !pending->is_number_unsigned() ||
          state == row.end() || !state->is_string() || online == row.end() || !online->is_boolean() ||
          live == row.end() || !live->is_boolean()) {
        return std::nullopt;
      }
      rows->push_back({id->get<std::string>(), pending->get<std::uint64_t>(), state->get<std::string>(),
                       online->get<bool>(), live->get<bool>()});
    }
  }
  return outcome;
}

}  // namespace

int run_homes(const Streams& io, bool json) {
  auto home = command_home();
  if (!home) return report_error(io, home.error());
  auto settings = load_link_settings(*home);
  if (!settings) return report_error(io, settings.error());
  if (!*settings) return report_error(io, Error{"this home is not linked; link it with: lumo link --server URL"});
  auto client = connect_nats(**settings, std::chrono::seconds(2));
  if (!client) return report_error(io, Error{client.error().message});
  auto entries = (*client)->read_presence();
  if (!entries) return report_error(io, Error{entries.error().message});
  std::ranges::sort(*entries, {}, &std::pair<std::string, std::string>::first);
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::string out = "{\"homes\":[";
  bool first = true;
  for (const auto& [key, value] : *entries) {
    const auto presence = parse_presence(key, value);
    const auto listed = presence ? list_from_json(presence->list_json) : std::nullopt;
    if (!presence || !listed) {
      io.err << "lumo: the presence of " << quoted_for_terminal(key) << " cannot be read; left out\n";
      continue;
    }
    const std::int64_t age_s = std::max<std::int64_t>(0, (now_ms - presence->updated_ms) / 1000);
    const bool stale = age_s > kPresenceStale.count();
    const auto updated = std::chrono::system_clock::time_point(std::chrono::milliseconds(presence->updated_ms));
    if (json) {
      auto list_text = to_json(*listed);
      if (!list_text) return report_error(io, list_text.error());
      out += std::string(first ? "" : ",") + "{\"home\":\"" + presence->home + "\",\"updated_at\":\"" +
             utc_time_text(updated) + "\",\"stale\":" + (stale ? "true" : "false") + ",\"list\":" + *list_text +
             "}";
      first = false;
      continue;
    }
    io.out << "home " << escape_for_terminal(presence->home)
           << (presence->home == (*settings)->name ? " (this home)" : "") << ", updated " << age_s << " s ago"
           << (stale ? ": not updated lately, its link may have stopped" : "") << "\n";
    print_list_table(io.out, *listed, io.style);
  }
  if (json) io.out << out << "]}\n";
  if (!json && entries->empty()) io.out << "no home has told the server about its perches yet\n";
  return flushed(io) ? kExitOk : kExitFailure;
}

// Makes the homes' streams and consumers, and the presence bucket, with this
// home's settings (an administrator's credentials).
int run_prepare(const Streams& io, const std::vector<std::string>& homes) {
  for (const std::string& name : homes) {
    if (auto checked = check_home_name(name); !checked) return usage_error(io, checked.error().message);
  }
  auto home = command_home();
  if (!home) return report_error(io, home.error());
  auto settings = load_link_settings(*home);
  if (!settings) return report_error(io, settings.error());
  if (!*settings) return report_error(io, Error{"this home is not linked; link it with: lumo link --server URL"});
  auto lines = prepare_homes(**settings, homes, std::chrono::seconds(5));
  if (!lines) return report_error(io, Error{lines.error().message});
  for (const std::string& line : *lines) io.out << escape_for_terminal(line) << "\n";
  return flushed(io) ? kExitOk : kExitFailure;
}

}  // namespace lumo::cli

int main(int argc, char** argv) {
  lumo::platform::fail_writes_to_closed_pipes();
  lumo::platform::create_private_by_default();
  lumo::platform::use_binary_standard_streams();
  const std::vector<std::string> arguments = lumo::platform::command_line_arguments(argc, argv);
  const lumo::cli::Streams io{std::cin, std::cout, std::cerr};
  const std::vector<std::string> words(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
  const bool json = words.size() == 2 && words[1] == "--json";
  if (words.size() == 1 && words[0] == "run") return lumo::cli::run_relay(io);
  if ((words.size() == 1 || json) && words[0] == "status") return lumo::cli::run_status(io, json);
  if ((words.size() == 1 || json) && words[0] == "homes") return lumo::cli::run_homes(io, json);
  if (words.size() >= 2 && words[0] == "prepare") {
    return lumo::cli::run_prepare(io, std::vector<std::string>(words.begin() + 1, words.end()));
  }
  return lumo::cli::usage_error(io, "lumo-link takes run, status [--json], homes [--json] or prepare NAME...; it is "
                                    "started by \"lumo link run\", \"lumo link status\", \"lumo link prepare\" and "
                                    "\"lumo list --all-homes\"");
}
