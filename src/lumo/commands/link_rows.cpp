// The command-line rows of the link between homes: `lumo link` (set it up,
// `status`, `run`) and `lumo unlink` (common/link).

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/link/link_settings.hpp"
#include "common/link/nats_client.hpp"
#include "common/link/outbox.hpp"
#include "common/link/relay.hpp"
#include "common/platform/interrupt.hpp"
#include "common/util/display.hpp"
#include "common/util/json.hpp"
#include "common/util/utc_time.hpp"
#include "lumo/cli/cli_command.hpp"
#include "lumo/commands/list.hpp"

namespace lumo::cli {
namespace {

// A file setting as stored: absolute, so that the link finds it from anywhere.
std::string absolute_file(const std::string& given) {
  if (given.empty()) return given;
  std::error_code error;
  const auto absolute = std::filesystem::absolute(fs::to_path(given), error);
  return error ? given : fs::path_text(absolute.lexically_normal());
}

std::string sign_in_words(const LinkSettings& settings) {
  if (!settings.creds_file.empty()) return "credentials file " + settings.creds_file;
  if (!settings.user.empty()) return "user " + settings.user + ", password file " + settings.password_file;
  if (!settings.token_file.empty()) return "token file " + settings.token_file;
  return "no credentials";
}

struct SetupArgs {
  std::string name;
  std::string server;
  std::string creds;
  std::string user;
  std::string password_file;
  std::string token_file;
  std::string tls_ca;
  bool insecure = false;
  bool json = false;
  std::vector<std::string> words;
};

int run_setup(const Streams& io, CLI::App& cmd, const SetupArgs& args) {
  auto home = command_home();
  if (!home) return report_error(io, home.error());
  auto existing = load_link_settings(*home);
  if (!existing) return report_error(io, existing.error());
  LinkSettings settings = existing->value_or(LinkSettings{});
  const bool given_server = cmd.count("--server") > 0;
  if (!*existing && !given_server) return usage_error(io, "link needs --server URL, as in --server nats://127.0.0.1:4222");
  if (given_server) settings.server = args.server;
  if (cmd.count("--name") > 0) {
    settings.name = args.name;
  } else if (settings.name.empty()) {
    settings.name = default_home_name();
  }
  if (cmd.count("--creds") + cmd.count("--user") + cmd.count("--token-file") > 0) {
    settings.creds_file = absolute_file(args.creds);
    settings.user = args.user;
    settings.password_file = absolute_file(args.password_file);
    settings.token_file = absolute_file(args.token_file);
  } else if (cmd.count("--password-file") > 0) {
    settings.password_file = absolute_file(args.password_file);
  }
  if (cmd.count("--tls-ca") > 0) settings.tls_ca = absolute_file(args.tls_ca);
  if (cmd.count("--insecure") > 0) settings.insecure = args.insecure;
  if (auto checked = check_link_settings(settings); !checked) return usage_error(io, checked.error().message);
  if (auto saved = save_link_settings(*home, settings); !saved) return report_error(io, saved.error());
  io.out << "linked this home as " << escape_for_terminal(settings.name) << " to "
         << escape_for_terminal(settings.server) << " (" << escape_for_terminal(sign_in_words(settings))
         << "); mail moves while \"lumo link run\" runs\n";
  return flushed(io) ? kExitOk : kExitFailure;
}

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
  const LinkHealth health = link_health(*home, link);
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
         << (uses_tls(link) ? " over TLS" : " in plain text") << " (" << escape_for_terminal(sign_in_words(link))
         << ")\n";
  io.out << "outbox: " << outbox_count << " waiting to be published\n";
  if (!reachable) {
    io.out << "server: not reachable: " << escape_for_terminal(problem) << "\n";
  } else if (!backlog) {
    io.out << "server: reachable; this home's consumer is not there yet (\"lumo link run\" makes it): "
           << escape_for_terminal(problem) << "\n";
  } else {
    io.out << "server: reachable; " << backlog->waiting << " waiting for this home, " << backlog->unacknowledged
           << " taken but not yet acknowledged\n";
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
  auto counts = run_link(*home, **settings, hooks);
  if (!counts) return report_error(io, counts.error());
  io.err << "lumo link: stopped; published " << counts->published << ", stored " << counts->stored
         << " (and " << counts->duplicates << " repeats), undeliverable " << counts->undeliverable << ", receipts "
         << counts->receipts << "\n";
  return kExitOk;
}

Handler define_link(CLI::App& cmd) {
  auto args = std::make_shared<SetupArgs>();
  cmd.add_option("--name", args->name);
  cmd.add_option("--server", args->server);
  cmd.add_option("--creds", args->creds);
  cmd.add_option("--user", args->user);
  cmd.add_option("--password-file", args->password_file);
  cmd.add_option("--token-file", args->token_file);
  cmd.add_option("--tls-ca", args->tls_ca);
  cmd.add_flag("--insecure", args->insecure);
  cmd.add_flag("--json", args->json);
  cmd.add_option("words", args->words);
  return [args, &cmd](const Streams& io) {
    const std::vector<std::string>& words = args->words;
    if (words.size() > 1) return usage_error(io, "link takes at most one action: status or run");
    const bool setup_options = cmd.count("--name") + cmd.count("--server") + cmd.count("--creds") +
                                   cmd.count("--user") + cmd.count("--password-file") + cmd.count("--token-file") +
                                   cmd.count("--tls-ca") + cmd.count("--insecure") >
                               0;
    if (words.empty()) {
      if (args->json) return usage_error(io, "--json goes with link status");
      return run_setup(io, cmd, *args);
    }
    if (setup_options) return usage_error(io, "the link's settings are given without an action: lumo link --server URL ...");
    if (words.front() == "status") return run_status(io, args->json);
    if (words.front() == "run") {
      if (args->json) return usage_error(io, "--json goes with link status");
      return run_relay(io);
    }
    return usage_error(io, "link has no action " + quoted_for_terminal(words.front()) + "; it takes status or run");
  };
}

Handler define_unlink(CLI::App& cmd) {
  (void)cmd;
  return [](const Streams& io) {
    auto home = command_home();
    if (!home) return report_error(io, home.error());
    auto removed = remove_link_settings(*home);
    if (!removed) return report_error(io, removed.error());
    io.out << (*removed ? "unlinked this home; mail still in the outbox stays there until it is linked again\n"
                        : "this home was not linked\n");
    return flushed(io) ? kExitOk : kExitFailure;
  };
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

int run_list_all_homes(const Streams& io, bool json) {
  auto home = command_home();
  if (!home) return report_error(io, home.error());
  auto settings = load_link_settings(*home);
  if (!settings) return report_error(io, settings.error());
  if (!*settings) return report_error(io, Error{"this home is not linked; link it with: lumo link --server URL"});
  auto client = LinkClient::connect(**settings, std::chrono::seconds(2));
  if (!client) return report_error(io, Error{client.error().message});
  auto entries = client->read_presence();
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

std::vector<Command> link_commands() {
  return {
      {"link",
       {"link this home to other homes through a NATS JetStream server",
        "link --server URL [--name NAME] [--creds FILE | --user USER --password-file FILE |\n"
        "                   --token-file FILE] [--tls-ca FILE] [--insecure]\n"
        "       lumo link status [--json]\n"
        "       lumo link run",
        "  --server URL          nats://HOST:PORT, or tls://HOST:PORT for TLS\n"
        "  --name NAME           this home's name among the linked homes (default: the\n"
        "                        host's name); PERCH@NAME reaches a perch of this home\n"
        "  --creds FILE          a NATS credentials file\n"
        "  --user USER           a user name, with its password in --password-file FILE\n"
        "  --token-file FILE     a file holding a token\n"
        "  --tls-ca FILE         the CA certificates the server's certificate must chain to\n"
        "  --insecure            allow plain text to a server that is not on this machine\n"
        "  status                the settings, the outbox and what the server holds for\n"
        "                        this home (--json: one line of JSON)\n"
        "  run                   move the mail until interrupted: publish the outbox,\n"
        "                        store what arrives for this home's perches\n",
        "  lumo link --server nats://127.0.0.1:4222 --name laptop\n"
        "  lumo link --server tls://nats.example.org:4222 --user laptop \\\n"
        "            --password-file ~/.config/lumo/nats-password\n"
        "  lumo link run\n"
        "  lumo send bob@workstation \"the build is green\"\n",
        "",
        "  0  the link was set up or shown, or run stopped when asked to\n"
        "  1  the home or the settings cannot be read or written, or the server refused\n"
        "     the credentials or a permission\n"
        "  2  usage error\n"},
       define_link},
      {"unlink",
       {"remove the link of this home to other homes",
        "unlink",
        "",
        "  lumo unlink\n",
        "",
        "  0  the link was removed, or there was none\n  1  the settings could not be removed\n"},
       define_unlink},
  };
}

}  // namespace lumo::cli
