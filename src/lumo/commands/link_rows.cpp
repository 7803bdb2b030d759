// The command-line rows of the link between homes: `lumo link` (set it up,
// `status`, `run`) and `lumo unlink` (common/link).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/link/link_settings.hpp"
#include "common/util/display.hpp"
#include "lumo/cli/cli_command.hpp"

namespace lumo::cli {
namespace {

// A file setting as stored: absolute, so that the link finds it from anywhere.
std::string absolute_file(const std::string& given) {
  // An empty text means that the setting is not given and must stay empty, not turn into a
  // directory. Otherwise, from /home/ann, "keys/../pw" becomes /home/ann/pw: the dots are removed
  // from the text alone, without following symbolic links. If no absolute path can be formed, the
  // text is kept as given.
  if (given.empty()) return given;
  std::error_code error;
  const auto absolute = std::filesystem::absolute(fs::to_path(given), error);
  return error ? given : fs::path_text(absolute.lexically_normal());
}


// What the parser fills for `link`, whichever action is meant. The defaults matter: run_setup
// copies some of these fields even when their options were not given, and an empty string then
// clears the stored setting. words holds the action and, for prepare, the home names after it.
struct SetupArgs {
  std::string name;
  std::string server;
  std::string creds;
  std::string user;
  std::string password_file;
  std::string token_file;
  std::string tls_ca;
  bool insecure = false;
  int replicas = 0;
  bool json = false;
  std::vector<std::string> words;
};

// Lays the given options over the stored settings, so a second `lumo link` changes what it names
// and keeps the rest. The merged result is checked as a whole, then the secret files are read, and
// only then is anything written; a refused setup leaves the stored settings as they were.
int run_setup(const Streams& io, CLI::App& cmd, const SetupArgs& args) {
  auto home = command_home();
  if (!home) return report_error(io, home.error());
  auto existing = load_link_settings(*home);
  if (!existing) return report_error(io, existing.error());
  // Two levels: existing holds an error if loading failed, and an empty optional if this home has
  // no settings yet. The second is normal and starts from the defaults.
  LinkSettings settings = existing->value_or(LinkSettings{});
  const bool given_server = cmd.count("--server") > 0;
  // The server is required only the first time. Later, `lumo link --replicas 3` alone is enough,
  // as the stored server is kept.
  if (!*existing && !given_server) return usage_error(io, "link needs --server URL, as in --server nats://127.0.0.1:4222");
  if (given_server) settings.server = args.server;
  // A given name wins, a stored one is kept, and the default is used only when there is neither.
  // So a later change of the host's name does not rename a home that is already linked.
  if (cmd.count("--name") > 0) {
    settings.name = args.name;
  } else if (settings.name.empty()) {
    settings.name = default_home_name();
  }
  // The way of signing in is replaced as a whole, so that two ways are not mixed. If a user and a
  // password file are stored and --token-file is given, the fields for creds, user and password
  // file are emptied, as their arguments are. --password-file alone takes the other branch and
  // changes the file while the stored user stays.
  if (cmd.count("--creds") + cmd.count("--user") + cmd.count("--token-file") > 0) {
    settings.creds_file = absolute_file(args.creds);
    settings.user = args.user;
    settings.password_file = absolute_file(args.password_file);
    settings.token_file = absolute_file(args.token_file);
  } else if (cmd.count("--password-file") > 0) {
    settings.password_file = absolute_file(args.password_file);
  }
  if (cmd.count("--tls-ca") > 0) settings.tls_ca = absolute_file(args.tls_ca);
  // --insecure holds for the servers it was given with: a new --server
  // without it asks for TLS again.
  if (given_server && args.server != (*existing ? (**existing).server : std::string())) settings.insecure = false;
  // Comes after the reset above so that it wins. With an insecure server A stored, `--server A`
  // keeps the permission, `--server B` drops it, and `--server B --insecure` sets it for B.
  if (cmd.count("--insecure") > 0) settings.insecure = args.insecure;
  if (cmd.count("--replicas") > 0) settings.replicas = args.replicas;
  // Judges the merged settings, not the options alone, so a new option that does not fit a stored
  // value is refused too.
  if (auto checked = check_link_settings(settings); !checked) return usage_error(io, checked.error().message);
  // A secret file the link could not read (a link, not a regular file,
  // empty) is refused now, as `link run` would refuse it.
  for (const auto& [file, what] : {std::pair{&settings.password_file, "the password file"},
                                   std::pair{&settings.token_file, "the token file"}}) {
    if (file->empty()) continue;
    // The secret is read only to learn whether that works; its content is dropped and the settings
    // keep the path. A failure gives status 1, not the usage status, as the command line itself
    // was well formed.
    if (auto secret = read_secret_file(*file, what); !secret) return report_error(io, secret.error());
  }
  // The home is created only after the checks have passed, and before the save, which needs a
  // place to write to.
  if (auto made = create_home(*home); !made) return report_error(io, made.error());
  if (auto saved = save_link_settings(*home, settings); !saved) return report_error(io, saved.error());
  io.out << "linked this home as " << escape_for_terminal(settings.name) << " to "
         << escape_for_terminal(settings.server) << " (" << escape_for_terminal(sign_in_text(settings))
         << "); mail moves while \"lumo link run\" runs\n";
  return flushed(io) ? kExitOk : kExitFailure;
}

// Counts occurrences, so an option given with an empty or default value is noticed too, as in
// `--replicas 0`. --json is left out because it belongs to the status action and is judged
// separately. A new setup option must be added here, or an action would silently ignore it.
bool setup_options_given(CLI::App& cmd) {
  return cmd.count("--name") + cmd.count("--server") + cmd.count("--creds") + cmd.count("--user") +
             cmd.count("--password-file") + cmd.count("--token-file") + cmd.count("--tls-ca") +
             cmd.count("--insecure") + cmd.count("--replicas") >
         0;
}

// The actions that talk to the server are carried out by a separate program. The words given here
// become its arguments, and what run_program_beside returns is the exit status of this command.
int forward(const Streams& io, const std::vector<std::string>& arguments) {
  return run_program_beside(io, {kLinkProgramName, kLinkProgramRole}, arguments);
}

// One command serves for the setup and for three actions. Since the parser accepts the options and
// words in any mix, the handler has to sort out which combinations make sense: without a word it
// sets up the link, with one it forwards the action.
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
  cmd.add_option("--replicas", args->replicas);
  cmd.add_flag("--json", args->json);
  cmd.add_option("words", args->words);
  return [args, &cmd](const Streams& io) {
    const std::vector<std::string>& words = args->words;
    // Handled before the limit of one word below, because prepare is the action that takes more.
    // `link prepare laptop desk` has three words, and all three are forwarded, the action
    // included; `link prepare` alone has one and is refused.
    if (!words.empty() && words.front() == "prepare") {
      if (setup_options_given(cmd) || args->json) return usage_error(io, "link prepare takes only home names");
      if (words.size() < 2) return usage_error(io, "link prepare needs the names of the homes to make ready");
      std::vector<std::string> forwarded(words.begin(), words.end());
      return forward(io, forwarded);
    }
    if (words.size() > 1) return usage_error(io, "link takes at most one action: status, run or prepare");
    const bool setup_options = setup_options_given(cmd);
    if (words.empty()) {
      if (args->json) return usage_error(io, "--json goes with link status");
      return run_setup(io, cmd, *args);
    }
    // An action does not change settings, so `link run --server URL` is refused. Otherwise the
    // option would be dropped without a word and the link would run with the stored server.
    if (setup_options) return usage_error(io, "the link's settings are given without an action: lumo link --server URL ...");
    // The one action that takes --json, which is passed on as an argument; the setup, run and
    // prepare refuse it.
    if (words.front() == "status") return forward(io, args->json ? std::vector<std::string>{"status", "--json"}
                                                                 : std::vector<std::string>{"status"});
    if (words.front() == "run") {
      if (args->json) return usage_error(io, "--json goes with link status");
      return forward(io, {"run"});
    }
    return usage_error(io, "link has no action " + quoted_for_terminal(words.front()) +
                               "; it takes status, run or prepare");
  };
}

// There are no options to declare, so the handler captures nothing.
Handler define_unlink(CLI::App& cmd) {
  (void)cmd;
  return [](const Streams& io) {
    auto home = command_home();
    if (!home) return report_error(io, home.error());
    auto removed = remove_link_settings(*home);
    if (!removed) return report_error(io, removed.error());
    // The value tells whether there were settings to remove. Finding none is a success as well, so
    // repeating the command ends with status 0 and differs only in the sentence.
    io.out << (*removed ? "unlinked this home; mail still in the outbox stays there until it is linked again\n"
                        : "this home was not linked\n");
    return flushed(io) ? kExitOk : kExitFailure;
  };
}

}  // namespace

// Returns two rows from one function, as link and unlink share this file's helpers and settings.
// The command table appends them in this order.
std::vector<Command> link_commands() {
  return {
      {"link",
       {"link this home to other homes through a NATS JetStream server",
        "link --server URL [--name NAME] [--creds FILE | --user USER --password-file FILE |\n"
        "                   --token-file FILE] [--tls-ca FILE] [--insecure] [--replicas N]\n"
        "       lumo link status [--json]\n"
        "       lumo link run\n"
        "       lumo link prepare NAME...",
        "  --server URL          nats://HOST:PORT, or tls://HOST:PORT for TLS\n"
        "  --name NAME           this home's name among the linked homes (default: the\n"
        "                        host's name); PERCH@NAME reaches a perch of this home\n"
        "  --creds FILE          a NATS credentials file\n"
        "  --user USER           a user name, with its password in --password-file FILE\n"
        "  --token-file FILE     a file holding a token\n"
        "  --tls-ca FILE         the CA certificates the server's certificate must chain to\n"
        "  --insecure            allow plain text to a server that is not on this machine\n"
        "  --replicas N          copies the server keeps of each stream the link makes and\n"
        "                        of the presence bucket, 1 to 5 (default, or 0: 3 where\n"
        "                        the link knows of 3 servers or more, else 1)\n"
        "  status                the settings, the outbox and what the server holds for\n"
        "                        this home (--json: one line of JSON)\n"
        "  run                   move the mail until interrupted: publish the outbox,\n"
        "                        store what arrives for this home's perches\n"
        "  prepare NAME...       make each named home's stream and consumer, and the\n"
        "                        presence bucket, on the server, signed in as this\n"
        "                        home's link is (an administrator's credentials), for a\n"
        "                        server where homes may not make them\n",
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
