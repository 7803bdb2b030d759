// The command-line row of the tool server for agent hosts: `lumo mcp` serves
// on standard input and output; `lumo mcp install` and `uninstall` add it
// to, or remove it from, the host's list of servers.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <memory>
#include <span>
#include <system_error>

#include "common/host/host_config.hpp"
#include "common/host_process.hpp"
#include "common/membership.hpp"
#include "common/platform/env.hpp"
#include "common/platform/interrupt.hpp"
#include "common/session_cache.hpp"
#include "common/platform/input.hpp"
#include "common/platform/process.hpp"
#include "common/platform/program_path.hpp"
#include "common/util/display.hpp"
#include "common/util/utc_time.hpp"
#include "lumo/cli/cli_command.hpp"
#include "lumo/mcp/mcp_install.hpp"
#include "lumo/mcp/server.hpp"

namespace lumo::cli {
namespace {

Result<fs::Path> current_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return fail("cannot find the current directory");
  return cwd;
}

// How long a server the host started waits for its session's start hook to
// join the session's perch (the host starts its servers and that hook at
// about the same moment).
constexpr std::chrono::milliseconds kSessionJoinWait{2000};
constexpr std::chrono::milliseconds kSessionLook{25};

// A perch of the server's own, named after the project directory as a
// session's is; nothing is written until a tool needs it.
mcp::ServedPerch own_perch(const Home& home) {
  const auto cwd = current_directory();
  const fs::Path dir = cwd ? *cwd : fs::Path();
  const std::string seed = "mcp:" + std::to_string(platform::current_pid()) + ":" +
                           utc_time_text(std::chrono::system_clock::now());
  const std::string id = new_session_perch_id(home, fs::name_text(dir.has_filename() ? dir : dir.parent_path()), seed);
  return {locate_perch(home, id).perch, /*on_first_use=*/true};
}

// The server's perch: --perch, else $LUMO, else (started by a host session)
// that session's, else one of its own. None after a usage error.
// `named`: the perch is named by id, and finding it waits for nothing.
std::optional<mcp::FindPerch> server_perch(const Streams& io, CLI::App& cmd, const std::string& given,
                                           const Home& home, bool& named) {
  bool& named_perch = named;
  const auto named_finder = [&home](const std::string& id) -> mcp::FindPerch {
    return [&home, id]() -> Result<mcp::ServedPerch> { return mcp::ServedPerch{locate_perch(home, id).perch, false}; };
  };
  if (cmd.count("--perch") > 0) {
    if (const auto checked = check_perch_id(given); !checked) {
      usage_error(io, "--perch " + quoted_for_terminal(given) + " is not a perch id: " + checked.error().message);
      return std::nullopt;
    }
    named_perch = true;
    return named_finder(given);
  }
  if (const auto lumo = lumo_variable()) {
    if (lumo->problem) {
      bad_lumo_variable(io, *lumo);
      return std::nullopt;
    }
    named_perch = true;
    return named_finder(lumo->text);
  }
  // The host names the session it starts a server for; the session's start
  // hook records its perch under that name and under the host's process.
  const auto session = platform::env_var(std::string(kHostSessionVariable).c_str());
  if (!session || session->empty()) return [&home]() -> Result<mcp::ServedPerch> { return own_perch(home); };
  return [&home, key = *session]() -> Result<mcp::ServedPerch> {
    const std::uint32_t host = find_host_pid();
    const auto until = std::chrono::steady_clock::now() + kSessionJoinWait;
    for (;;) {
      if (const auto id = host_session_perch(home, key, host)) return mcp::ServedPerch{locate_perch(home, *id).perch, false};
      if (std::chrono::steady_clock::now() >= until || platform::stop_requested()) break;
      std::this_thread::sleep_for(kSessionLook);
    }
    return own_perch(home);
  };
}

int run_server(const Streams& io, CLI::App& cmd, const std::string& given, bool channel) {
  auto home = command_home();
  if (!home) return report_error(io, home.error());
  bool named = false;
  const auto find = server_perch(io, cmd, given, *home, named);
  if (!find) return kExitUsage;
  // A perch an agent already holds (the host session's) is served as it is;
  // otherwise the server takes it for as long as it runs.
  std::optional<Perch> joined;
  const mcp::TakePerch take_perch = [&](const Perch& perch) -> Result<void> {
    TRY(init_home(*home));
    if (perch_is_live(perch.dir)) return {};
    JoinRequest request;
    request.state = PerchState::Live;
    request.mode = "mcp";
    request.pid = platform::current_pid();
    if (const auto cwd = current_directory()) request.cwd = fs::path_text(*cwd);
    TRY(join_perch(*home, perch, request));
    joined = perch;
    return {};
  };
  mcp::serve(*home, *find, take_perch, mcp::ServeOptions{.channel = channel, .find_at_once = named}, platform::read_stdin_some, io.out, io.err);
  if (joined) {
    if (auto left = leave_perch(*home, *joined); !left) return report_error(io, left.error());
  }
  return kExitOk;
}

struct InstallArgs {
  bool user = false;
  bool project = false;
  bool local = false;
  bool dry_run = false;
  bool channel = false;
};

void add_install_options(CLI::App& cmd, InstallArgs& args) {
  auto* user = cmd.add_flag("--user", args.user, "The host's own file, for every project (the default)");
  auto* project = cmd.add_flag("--project", args.project, ".mcp.json of the current directory");
  auto* local = cmd.add_flag("--local", args.local, "The host's own file, for the current directory only");
  user->excludes(project)->excludes(local);
  project->excludes(local);
  cmd.add_flag("--dry-run", args.dry_run, "Show the resulting file without writing it");
}

void add_channel_option(CLI::App& cmd, InstallArgs& args) {
  cmd.add_flag("--channel", args.channel, "Run the server with --channel: the session is told of new mail");
}

int run_install(const Streams& io, const InstallArgs& args, bool install) {
  const mcp::ServerScope scope = args.project ? mcp::ServerScope::Project
                                 : args.local ? mcp::ServerScope::Local
                                              : mcp::ServerScope::User;
  const auto program = platform::running_program_path();
  if (!program) return report_error(io, Error{"cannot find the running program's file, which the host must be told to run"});
  auto cwd = current_directory();
  if (!cwd) return report_error(io, cwd.error());
  auto change = mcp::change_server_list(scope, *program, *cwd, install, args.dry_run, args.channel);
  if (!change) return report_error(io, change.error());
  const std::string where = escape_for_terminal(fs::path_text(change->path));
  if (!change->changed) {
    io.out << (install ? "lumo's tool server is already in " : "no lumo tool server in ") << where
           << "; nothing to change\n";
  } else if (args.dry_run) {
    io.out << "would write " << where << ":\n" << escaped_lines(change->text);
  } else {
    io.out << (install ? "added lumo's tool server to " : "removed lumo's tool server from ") << where << "\n";
  }
  if (install && inside_build_tree(*program)) {
    io.err << "lumo: warning: " << escape_for_terminal(fs::path_text(*program))
           << " is inside a build tree; install lumo and run this again, or the host loses the server with the "
              "next clean build\n";
  }
  return flushed(io) ? kExitOk : kExitFailure;
}

// `subcommands`: whether `install` and `uninstall` are added; a line that
// names neither parses the same without them, and starts sooner.
Handler define_mcp(CLI::App& cmd, bool subcommands) {
  auto perch = std::make_shared<std::string>();
  auto channel = std::make_shared<bool>(false);
  cmd.add_option("--perch", *perch,
                 "The perch the server answers for (default: $LUMO, else the host session's, else one of its own)");
  cmd.add_flag("--channel", *channel, "Tell the session of new mail through the host's channel");
  if (!subcommands) return [=, &cmd](const Streams& io) { return run_server(io, cmd, *perch, *channel); };
  auto install_args = std::make_shared<InstallArgs>();
  auto* install = cmd.add_subcommand("install", "Add lumo's tool server to the host's list of servers");
  add_install_options(*install, *install_args);
  add_channel_option(*install, *install_args);
  auto uninstall_args = std::make_shared<InstallArgs>();
  auto* uninstall = cmd.add_subcommand("uninstall", "Remove lumo's tool server from the host's list of servers");
  add_install_options(*uninstall, *uninstall_args);
  return [=, &cmd](const Streams& io) {
    if (install->parsed()) return run_install(io, *install_args, true);
    if (uninstall->parsed()) return run_install(io, *uninstall_args, false);
    return run_server(io, cmd, *perch, *channel);
  };
}

Handler define_mcp_whole(CLI::App& cmd) { return define_mcp(cmd, true); }

Handler define_mcp_for_line(CLI::App& cmd, std::span<const std::string> words) {
  const bool named = std::ranges::any_of(words, [](const std::string& word) {
    return word == "install" || word == "uninstall";
  });
  return define_mcp(cmd, named);
}

}  // namespace

Command mcp_command() {
  return {"mcp",
          {"serve the message bus as tools to an agent host (MCP over standard input and output)",
           "mcp [--perch ID] [--channel]\n"
           "       lumo mcp (install | uninstall) [--user | --project | --local] [--dry-run] [--channel]",
           "  --perch ID           the perch the server answers for (default: $LUMO; else,\n"
           "                       started by a host session, that session's perch; else a\n"
           "                       perch of its own named after the project directory, taken\n"
           "                       when a tool first needs it and left when the server ends)\n"
           "  --channel            tell the session of new mail through the host's channel (a\n"
           "                       notice; the inbox tool reads the messages); only the\n"
           "                       handshake revisions are spoken then\n"
           "  install, uninstall   add or remove the server in the host's list of servers:\n"
           "                       --user the host's own file (default), --project .mcp.json\n"
           "                       of the current directory, --local the host's own file for\n"
           "                       the current directory only; --dry-run shows the result;\n"
           "                       --channel writes an entry that runs mcp --channel\n",
           "  lumo mcp install --project\n"
           "  lumo mcp install --channel\n"
           "  lumo mcp --perch alice\n",
           "  LUMO                    the server's perch when --perch is not given\n"
           "  CLAUDE_CODE_SESSION_ID  the host session the server was started for\n"
           "  CLAUDE_CONFIG_DIR       the host's configuration directory, where its own file is\n",
           "  0  the input ended (serving), or the list was changed or needed no change\n"
           "  1  the perch could not be taken, or the list could not be read or written\n"
           "  2  usage error\n"},
          define_mcp_whole, define_mcp_for_line};
}

}  // namespace lumo::cli
