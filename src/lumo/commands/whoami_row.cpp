// The command-line row of `whoami`: the perch $LUMO names.

#include <memory>

#include "common/core/send.hpp"
#include "common/lumery.hpp"
#include "common/outcomes.hpp"
#include "common/util/display.hpp"
#include "lumo/cli/cli_command.hpp"

namespace lumo::cli {
namespace {

Handler define_whoami(CLI::App& cmd) {
  auto json = std::make_shared<bool>(false);
  cmd.add_flag("--json", *json, "Print the outcome as JSON");
  return [json](const Streams& io) {
    const auto lumo = lumo_variable();
    if (!lumo) return report_error(io, Error{"$LUMO is not set; it names the perch of the agent asking"});
    if (lumo->problem) return bad_lumo_variable(io, *lumo);
    auto home = command_home();
    if (!home) return report_error(io, home.error());
    const WhoamiOutcome outcome{lumo->text, target_alive(*home, lumo->text)};
    if (*json) {
      if (!print_json(io, outcome)) return kExitFailure;
    } else {
      io.out << escape_for_terminal(outcome.lumo_id) << (outcome.is_live ? " (live)" : " (not live)") << "\n";
    }
    return flushed(io) ? kExitOk : kExitFailure;
  };
}

}  // namespace

Command whoami_command() {
  return {"whoami",
          {"show the perch named by $LUMO and whether its agent is running", "whoami [--json]",
           "  --json   print the outcome as one line of JSON\n",
           "  lumo whoami\n"
           "  LUMO=alice lumo whoami --json\n",
           "  LUMO   the perch to show\n",
           "  0  shown\n  1  $LUMO is unset\n  2  usage error, including a $LUMO that is not a perch id\n"},
          define_whoami};
}

}  // namespace lumo::cli
