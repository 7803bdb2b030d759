// The command-line row of `ack`: acknowledging messages, so that their
// senders know they were read and taken in hand.

#include <memory>
#include <string>
#include <vector>

#include "common/core/conversation.hpp"
#include "common/envelope.hpp"
#include "common/util/display.hpp"
#include "lumo/cli/cli_command.hpp"

namespace lumo::cli {
namespace {

// The options write into args while the command line is parsed, which is after this function has
// returned, so args is shared with the handler that outlives it. The handler reads the values only
// when it runs.
Handler define_ack(CLI::App& cmd) {
  struct Args {
    std::string perch;
    std::vector<std::string> ids;
  };
  auto args = std::make_shared<Args>();
  cmd.add_option("--perch", args->perch);
  cmd.add_option("messages", args->ids);
  return [args, &cmd](const Streams& io) {
    const auto id = acting_perch_id(io, cmd, "--perch", args->perch);
    if (!id) return kExitUsage;
    if (args->ids.empty()) return usage_error(io, "ack needs the id of a message (inbox shows it)");
    // Every id is checked before the home is looked up, so one malformed id among several means
    // that none of them is acknowledged.
    for (const std::string& message_id : args->ids) {
      if (!is_message_id(message_id)) {
        return usage_error(io, quoted_for_terminal(message_id) +
                                   " is not a message id (32 lower-case hexadecimal digits)");
      }
    }
    auto home = command_home();
    if (!home) return report_error(io, home.error());
    const Perch perch = locate_perch(*home, *id).perch;
    // One deadline covers the whole list: the ids share kAckLimit, it does not start afresh for
    // each.
    const Deadline deadline = Deadline::after(kAckLimit);
    int status = kExitOk;
    for (const std::string& message_id : args->ids) {
      // A failed id does not stop the others. With three ids of which the second is refused, the
      // first and third are still acknowledged and printed, and the status stays that of the
      // failure.
      if (auto done = acknowledge(*home, perch, message_id, deadline); !done) {
        status = report_error(io, done.error());
        continue;
      }
      io.out << "acknowledged " << message_id << "\n";
    }
    return flushed(io) ? status : kExitFailure;
  };
}

}  // namespace

Command ack_command() {
  return {"ack",
          {"acknowledge messages: tell their senders they were read and taken in hand",
           "ack [--perch ID] MESSAGE...",
           "  MESSAGE      the id of a message in the perch's spool (inbox shows it)\n"
           "  --perch ID   the receiving perch (default: $LUMO)\n",
           "  lumo ack 4f0c7e0d9a8b4c3d2e1f0a9b8c7d6e5f\n",
           "  LUMO   the default perch\n",
           "  0  every message was acknowledged\n"
           "  1  the perch holds no message of one of the ids\n"
           "  2  usage error\n"},
          define_ack};
}

}  // namespace lumo::cli
