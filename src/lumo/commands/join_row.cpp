// The command-line row of `join`: taking a perch.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "common/lumery.hpp"
#include "common/membership.hpp"
#include "common/perch.hpp"
#include "common/platform/process.hpp"
#include "common/text/utf8.hpp"
#include "common/util/display.hpp"
#include "common/util/fs.hpp"
#include "lumo/cli/cli_command.hpp"

namespace lumo::cli {
namespace {

// Uses the form of current_path that reports through an error code, so a working directory that
// was removed or cannot be read gives no value instead of an exception.
std::optional<std::string> current_directory() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return fs::path_text(cwd);
}

// The parser fills args first; the handler then checks each value, completes a copy of the request
// and takes the perch. The checks of the arguments come before the home is looked up, so a usage
// error changes nothing.
Handler define_join(CLI::App& cmd) {
  struct Args {
    std::string id;
    JoinRequest request;
    std::string state = "listener";
    std::string parent;
    // Both process ids are kept as text, so that parse_process_id can refuse a bad one with a
    // message that names its option.
    std::string pid;
    std::string parent_pid;
    std::string cwd;
  };
  auto args = std::make_shared<Args>();
  cmd.add_option("id", args->id, "Perch id to take")->required();
  cmd.add_option("--state", args->state, "listener, capsule, live, avel, spine, touch or working")
      ->capture_default_str();
  cmd.add_option("--parent", args->parent, "Parent perch id (avel and worker perches sit under it)");
  cmd.add_option("--pid", args->pid, "The agent's process id (default: the process that ran lumo)");
  cmd.add_option("--parent-pid", args->parent_pid, "The agent's parent process id");
  cmd.add_option("--session", args->request.session_id, "The host session id");
  cmd.add_option("--mode", args->request.mode, "The agent's mode word")->capture_default_str();
  cmd.add_option("--cwd", args->cwd, "The agent's working directory (default: the current one)");
  cmd.add_flag("--force", args->request.force, "Take the perch even when another live process holds it");
  return [args, &cmd](const Streams& io) {
    // A copy that already holds what the parser wrote straight into the request: session, mode and
    // force. The remaining fields need checking or a default and are added below.
    JoinRequest request = args->request;
    const auto state = parse_perch_state(args->state);
    if (!state) return usage_error(io, "unknown state " + quoted_for_terminal(args->state));
    request.state = *state;
    if (const auto checked = check_perch_id(args->id); !checked) {
      return usage_error(io,
                         quoted_for_terminal(args->id) + " is not a perch id: " + checked.error().message);
    }
    // Tests whether the option was given, not whether its text is empty, so an empty --parent goes
    // through the id check as well and is not taken for an absent one.
    if (cmd.count("--parent") > 0) {
      if (const auto checked = check_perch_id(args->parent); !checked) {
        return usage_error(io, "--parent " + quoted_for_terminal(args->parent) +
                                   " is not a perch id: " + checked.error().message);
      }
      request.parent_id = args->parent;
    }
    // These three are free text with no form of their own to check, unlike the ids and the state,
    // so their encoding is tested here. An absent option is tested with its default.
    for (const std::string* text : {&request.session_id, &request.mode, &args->cwd}) {
      if (!utf8::is_valid(*text)) return usage_error(io, "the arguments must be valid UTF-8 text");
    }
    if (cmd.count("--parent-pid") > 0) {
      const auto parent_pid = parse_process_id("--parent-pid", args->parent_pid);
      if (!parent_pid) return usage_error(io, parent_pid.error().message);
      request.parent_pid = *parent_pid;
    }
    // Whose process is recorded: the given one, else the parent of this program, which is the
    // process that ran lumo. Recording lumo's own id would be of no use, as it ends with this
    // command.
    if (cmd.count("--pid") > 0) {
      const auto pid = parse_process_id("--pid", args->pid);
      if (!pid) return usage_error(io, pid.error().message);
      // Zero passes the parsing but names no agent, so it is refused here. For --parent-pid there
      // is no such test: a zero there is stored as given.
      if (*pid == 0) return usage_error(io, "the agent's pid must be a positive number");
      request.pid = *pid;
    } else {
      request.pid = platform::parent_pid();
      // The system names no parent (wine does so for a program started from
      // outside it): there is no agent to record unless the caller names it.
      if (request.pid == 0) return usage_error(io, "no parent process to record; pass --pid");
    }
    // A given directory is taken as typed and is not made absolute. Without the option the current
    // directory is used, and if that cannot be read the field stays without a value and the join
    // goes on.
    request.cwd = cmd.count("--cwd") > 0 ? std::optional<std::string>(args->cwd) : current_directory();
    auto home = command_home();
    if (!home) return report_error(io, home.error());
    // The parent goes into the lookup because the place of a perch depends on it: an avel or
    // worker perch sits under its parent. Without it the same id could lead to another directory.
    const Perch perch = locate_perch(*home, args->id, request.parent_id).perch;
    if (auto joined = join_perch(*home, perch, request); !joined) return report_error(io, joined.error());
    // Shows the process id that was settled on, so a caller who gave no --pid can see which
    // process was recorded.
    io.out << "joined " << escape_for_terminal(perch.id) << " (pid " << request.pid << ") at "
           << escape_for_terminal(fs::path_text(perch.dir)) << "\n";
    return flushed(io) ? kExitOk : kExitFailure;
  };
}

}  // namespace

Command join_command() {
  return {"join",
          {"take a perch: write its record and announce it ready",
           "join [--state WORD] [--parent ID] [--pid PID] [--parent-pid PID] [--session TEXT]\n"
           "       [--mode WORD] [--cwd DIR] [--force] [--] ID",
           "  ID                the perch to take; avel and worker ids sit under their parent\n"
           "  --state WORD      listener (default), capsule, live, avel, spine, touch or working\n"
           "  --parent ID       the parent perch of an avel or worker perch\n"
           "  --pid PID         the agent's process (default: the process that ran lumo)\n"
           "  --parent-pid PID  the agent's parent process\n"
           "  --session TEXT    the host session the agent belongs to\n"
           "  --mode WORD       the agent's mode word (default: cli)\n"
           "  --cwd DIR         the agent's working directory (default: the current one)\n"
           "  --force           take the perch even when another live process holds it\n",
           "  lumo join alice\n"
           "  export LUMO=alice; lumo join \"$LUMO\" --state live\n"
           "  lumo join alice-avel --parent alice\n",
           "",
           "  0  the perch is taken\n"
           "  1  another live process holds it, a perch of the same id in other letter case\n"
           "     is there, or it could not be written\n"
           "  2  usage error, also when no --pid is given and no parent process can be found\n"},
          define_join};
}

}  // namespace lumo::cli
