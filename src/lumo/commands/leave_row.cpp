// The command-line row of `leave`: giving up a perch.

#include <memory>
#include <string>

#include "common/lumery.hpp"
#include "common/membership.hpp"
#include "common/perch.hpp"
#include "common/util/display.hpp"
#include "lumo/cli/cli_command.hpp"

namespace lumo::cli {
namespace {

// The string is shared with the handler because the parser writes into it after this function has
// returned.
Handler define_leave(CLI::App& cmd) {
  auto id = std::make_shared<std::string>();
  cmd.add_option("id", *id, "Perch id to leave (default: $LUMO)");
  return [id, &cmd](const Streams& io) {
    // A missing or unusable id ends here with the usage status, before the home is looked up.
    const auto chosen = chosen_perch_id(io, cmd, *id);
    if (!chosen) return kExitUsage;
    auto home = command_home();
    if (!home) return report_error(io, home.error());
    // Nothing is printed unless leave_perch succeeded, so the line that follows can be relied on
    // by a caller.
    if (auto left = leave_perch(*home, locate_perch(*home, *chosen).perch); !left)
      return report_error(io, left.error());
    io.out << "left " << escape_for_terminal(*chosen) << "; its record and spool stay\n";
    // The perch has been left by this point; a failed write changes the exit status but does not
    // take the perch back.
    return flushed(io) ? kExitOk : kExitFailure;
  };
}

}  // namespace

Command leave_command() {
  return {"leave",
          {"give up a perch: no longer ready, no longer registered; record and spool stay", "leave [--] [ID]",
           "  ID   the perch to leave (default: $LUMO)\n",
           "  lumo leave\n"
           "  lumo leave alice\n",
           "  LUMO   the default perch\n",
           "  0  the perch was left\n  1  the zet home could not be read or made\n"
           "  2  usage error: no id and no valid $LUMO\n"},
          define_leave};
}

}  // namespace lumo::cli
