// The command-line row of `drain`: a spool's delivered and expired messages.

#include <memory>
#include <string>

#include "common/core/inbox.hpp"
#include "common/lumery.hpp"
#include "common/perch.hpp"
#include "common/util/display.hpp"
#include "lumo/cli/cli_command.hpp"

namespace lumo::cli {
namespace {

// The handler holds a share of id, since the parser writes into the string after this function has
// returned.
Handler define_drain(CLI::App& cmd) {
  auto id = std::make_shared<std::string>();
  cmd.add_option("id", *id, "Perch id whose spool to drain (default: $LUMO)");
  return [id, &cmd](const Streams& io) {
    // Picks the perch from the argument or the default. Without one there is nothing to drain, and
    // the handler ends as a usage error before the home is looked up.
    const auto chosen = chosen_perch_id(io, cmd, *id);
    if (!chosen) return kExitUsage;
    auto home = command_home();
    if (!home) return report_error(io, home.error());
    auto drained = drain(*home, locate_perch(*home, *chosen).perch);
    if (!drained) return report_error(io, drained.error());
    // The count may be 0, which is a success and reads "drained 0 messages"; only 1 takes the
    // singular.
    io.out << "drained " << *drained << (*drained == 1 ? " message" : " messages") << " from "
           << escape_for_terminal(*chosen) << "\n";
    // The messages are gone by now, so a failed write here reports failure although the spool was
    // drained.
    return flushed(io) ? kExitOk : kExitFailure;
  };
}

}  // namespace

Command drain_command() {
  return {"drain",
          {"delete a spool's delivered and expired messages; undelivered ones stay", "drain [--] [ID]",
           "  ID   the perch whose spool to drain (default: $LUMO)\n",
           "  lumo drain\n"
           "  lumo drain alice\n",
           "  LUMO   the default perch\n",
           "  0  drained (the count is printed)\n  1  the spool could not be changed\n"
           "  2  usage error: no id and no valid $LUMO\n"},
          define_drain};
}

}  // namespace lumo::cli
