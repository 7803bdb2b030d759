// The command-line row of `doctor`: the installation's health, and the
// repair of what can be repaired.

#include <memory>

#include "lumo/cli/cli_command.hpp"
#include "lumo/doctor/doctor.hpp"

namespace lumo::cli {
namespace {

Handler define_doctor(CLI::App& cmd) {
  struct Args {
    bool fix = false;
    bool json = false;
  };
  // CLI11 keeps references to these fields and fills them when it parses, after this function has
  // returned. The handler's copy of the shared pointer keeps them alive until it has run.
  auto args = std::make_shared<Args>();
  cmd.add_flag("--fix", args->fix);
  cmd.add_flag("--json", args->json);
  return [args](const Streams& io) {
    auto home = command_home();
    if (!home) return report_error(io, home.error());
    auto outcome = doctor(*home, args->fix);
    if (!outcome) return report_error(io, outcome.error());
    if (args->json) {
      // A failed write exits with failure whatever the checks found.
      if (!print_json(io, *outcome)) return kExitFailure;
    } else {
      print_doctor_rows(io.out, *outcome, args->fix, io.style);
    }
    // Warnings do not affect the exit code: three warnings and no failure still give kExitOk.
    return outcome->fail_count > 0 ? kExitFailure : kExitOk;
  };
}

}  // namespace

// The flags and exit codes in this help text are written by hand and must be kept in step with
// define_doctor.
Command doctor_command() {
  return {"doctor",
          {"check the installation's health, and repair what can be repaired",
           "doctor [--fix] [--json]",
           "  --fix   repair what the checks can repair\n"
           "  --json  print the outcome as one line of JSON\n",
           "  lumo doctor\n"
           "  lumo doctor --fix\n",
           "  LUMO, LIVE   checked as the agent's own identity\n",
           "  0  no row failed\n  1  at least one row failed, or the zet home could not be read or made\n"
           "  2  usage error\n"},
          define_doctor};
}

}  // namespace lumo::cli
