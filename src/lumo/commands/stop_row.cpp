// The command-line row of `stop`: ends one agent and clears its perch, or all
// of them, over the core's stop.

#include <memory>
#include <optional>
#include <string>

#include "common/core/stop.hpp"
#include "common/perch.hpp"
#include "lumo/cli/cli_command.hpp"

namespace lumo::cli {
namespace {

// Where the perch named `id` was before stopping: stop reaches only the flat
// directory, so a nested perch of that name stays as it is.
StopTarget find_stop_target(const Home& home, const std::string& id) {
  const fs::Path flat = locate_flat_perch(home, id).dir;
  // A perch of an id earlier builds let in can still be stopped.
  if (!is_valid_perch_id(id) && !(is_earlier_perch_id(id) && fs::is_directory(flat))) return StopTarget::InvalidId;
  if (fs::exists(flat) || fs::is_symlink(flat)) return StopTarget::Flat;
  const fs::Path located = locate_perch(home, id).perch.dir;
  if (located != flat && fs::is_directory(located)) return StopTarget::Nested;
  return StopTarget::Missing;
}

Handler define_stop(CLI::App& cmd) {
  struct Args {
    bool all = false;
    bool json = false;
    std::string id;
  };
  auto args = std::make_shared<Args>();
  cmd.add_flag("--all", args->all);
  cmd.add_flag("--json", args->json);
  cmd.add_option("id", args->id);
  return [args, &cmd](const Streams& io) {
    const bool has_id = cmd.count("id") > 0;
    if (args->all && has_id) return usage_error(io, "stop takes either a perch id or --all, not both");
    if (!args->all && !has_id) return usage_error(io, "stop needs the id of a perch, or --all");
    auto home = command_home();
    if (!home) return report_error(io, home.error());
    std::optional<StopTarget> target;
    if (has_id) target = find_stop_target(*home, args->id);
    auto outcome = stop(*home, has_id ? std::optional<std::string_view>(args->id) : std::nullopt, args->all);
    if (!outcome) return report_error(io, outcome.error());
    if (args->json) return print_json(io, *outcome) ? kExitOk : kExitFailure;
    io.out << stop_sentence(*outcome, target) << "\n";
    return kExitOk;
  };
}

}  // namespace

Command stop_command() {
  return {"stop",
          {"end one agent and clear its perch, or all of them",
           "stop [--json] ([--] ID | --all)",
           "  ID      the top-level perch to stop; put -- before an id that begins with -\n"
           "  --all   stop every agent and clear every perch\n"
           "  --json  print the outcome as one line of JSON\n",
           "  lumo stop alice\n"
           "  lumo stop --all\n"
           "  lumo stop -- -bob\n",
           "",
           "  0  done (the sentence says what was found)\n  1  the zet home could not be read or made\n"
           "  2  usage error: no id and no --all, or both\n"},
          define_stop};
}

}  // namespace lumo::cli
