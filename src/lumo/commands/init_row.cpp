// The command-line row of `init`: the zet home's standard layout.

#include "common/lumery.hpp"
#include "common/membership.hpp"
#include "common/util/display.hpp"
#include "common/util/fs.hpp"
#include "lumo/cli/cli_command.hpp"

namespace lumo::cli {
namespace {

// Takes no options, so the parser object is left unnamed and the handler captures nothing.
Handler define_init(CLI::App&) {
  return [](const Streams& io) {
    auto home = command_home();
    if (!home) return report_error(io, home.error());
    // The layout is made before anything is printed, so a path on standard output means that
    // init_home succeeded. The path is the root of the home that command_home found, escaped for
    // the terminal.
    if (auto made = init_home(*home); !made) return report_error(io, made.error());
    io.out << escape_for_terminal(fs::path_text(home->root)) << "\n";
    return flushed(io) ? kExitOk : kExitFailure;
  };
}

}  // namespace

Command init_command() {
  return {"init",
          {"create the zet home's standard layout and print where it is", "init", "  (no arguments)\n",
           "  lumo init\n"
           "  ZET_HOME=/tmp/scratch lumo init\n",
           "", "  0  the layout exists\n  1  the zet home could not be made\n  2  usage error\n"},
          define_init};
}

}  // namespace lumo::cli
