// The command-line row of `list`: the perches, whether their agent runs, and
// their pending messages, over the core's list.

#include <memory>
#include <string>
#include <vector>

#include "common/core/list.hpp"
#include "common/link/link_settings.hpp"
#include "lumo/cli/cli_command.hpp"

namespace lumo::cli {
namespace {

// Turns a `list` command line into one of two runs: a table or JSON outcome for the perches of
// this home, or a hand-over to the link program for the perches of every linked home. The definer
// binds the flags to a shared Args while the command is set up, and the handler it returns reads
// them later, once it is given the streams. list_command pairs that definer with the command's
// name and help texts.
Handler define_list(CLI::App& cmd) {
  struct Args {
    ListOptions options;
    bool json = false;
    bool all_homes = false;
  };
  // The flags are bound to fields of Args by reference, so Args has to outlive this function. The
  // handler's copy of the shared pointer keeps it alive.
  auto args = std::make_shared<Args>();
  cmd.add_flag("--all-homes", args->all_homes);
  cmd.add_flag("--online-only", args->options.online_only);
  cmd.add_flag("--live-only", args->options.live_only);
  cmd.add_flag("--include-avels", args->options.include_avels);
  cmd.add_flag("--json", args->json);
  return [args](const Streams& io) {
    if (args->all_homes) {
      // The filters are refused instead of being dropped silently, because the hand-over below can
      // pass on nothing but --json.
      if (args->options.online_only || args->options.live_only || args->options.include_avels) {
        return usage_error(io, "--all-homes shows every perch of every linked home and takes no other filter");
      }
      // This path never opens the local home. The other program gets `homes` or `homes --json`,
      // and the result of running it becomes this command's result.
      return run_program_beside(io, {kLinkProgramName, kLinkProgramRole},
                                args->json ? std::vector<std::string>{"homes", "--json"}
                                           : std::vector<std::string>{"homes"});
    }
    auto home = command_home();
    if (!home) return report_error(io, home.error());
    auto outcome = list(*home, args->options);
    if (!outcome) return report_error(io, outcome.error());
    if (args->json) return print_json(io, *outcome) ? kExitOk : kExitFailure;
    print_list_table(io.out, *outcome, io.style);
    return kExitOk;
  };
}

}  // namespace

Command list_command() {
  return {"list",
          {"list the perches, whether their agent runs, and their pending messages",
           "list [--online-only] [--live-only] [--include-avels] [--json]\n"
           "       lumo list --all-homes [--json]",
           "  --online-only    only perches whose agent is running\n"
           "  --live-only      only perches in the live state\n"
           "  --include-avels  also list avel perches\n"
           "  --all-homes      the perches of every linked home, as their links last told\n"
           "                   the server (--json: {\"homes\": [{\"home\", \"updated_at\",\n"
           "                   \"stale\", \"list\"}]})\n"
           "  --json           print the outcome as one line of JSON\n",
           "  lumo list\n"
           "  lumo list --online-only --include-avels\n"
           "  lumo list --json\n",
           "",
           "  0  the list was shown\n  1  the zet home could not be read or made\n  2  usage error\n"},
          define_list};
}

}  // namespace lumo::cli
