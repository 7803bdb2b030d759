// The command-line row of `status`: how far the messages a perch sent got.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/core/conversation.hpp"
#include "common/envelope.hpp"
#include "common/util/display.hpp"
#include "common/util/utc_time.hpp"
#include "lumo/cli/cli_command.hpp"

namespace lumo::cli {
namespace {

std::string time_text_ms(std::int64_t ms) {
  return utc_time_text(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

Handler define_status(CLI::App& cmd) {
  struct Args {
    std::string from;
    std::string message_id;
    bool json = false;
  };
  auto args = std::make_shared<Args>();
  cmd.add_option("--from", args->from);
  cmd.add_flag("--json", args->json);
  cmd.add_option("message", args->message_id);
  return [args, &cmd](const Streams& io) {
    const Deadline deadline = Deadline::after(kStatusLimit);
    const auto sender = acting_perch_id(io, cmd, "--from", args->from);
    if (!sender) return kExitUsage;
    std::optional<std::string_view> wanted;
    if (cmd.count("message") > 0) {
      if (!is_message_id(args->message_id)) {
        return usage_error(io, quoted_for_terminal(args->message_id) +
                                   " is not a message id (32 lower-case hexadecimal digits)");
      }
      wanted = args->message_id;
    }
    auto home = command_home();
    if (!home) return report_error(io, home.error());
    const Perch perch = locate_perch(*home, *sender).perch;
    auto rows = sent_status(*home, perch, wanted, kStatusRows, deadline);
    if (!rows) return report_error(io, rows.error());
    if (wanted && rows->empty()) {
      return report_error(io, Error{"perch \"" + *sender + "\" sent no message " + args->message_id});
    }
    if (args->json) {
      io.out << sent_status_json(*rows) << "\n";
    } else if (rows->empty()) {
      io.out << "perch " << quoted_for_terminal(*sender) << " has sent no message that lumo recorded\n";
    } else {
      for (const Delivered& row : *rows) {
        io.out << row.sent.message_id << "  " << time_text_ms(row.sent.sent_ms) << "  to "
               << escape_for_terminal(row.sent.to_id) << ": " << receipt_word(row.receipt)
               << (row.reason.empty() ? std::string() : ": " + escape_for_terminal(row.reason)) << "\n"
               << indented_for_terminal(first_line(row.sent.body));
      }
    }
    return flushed(io) ? kExitOk : kExitFailure;
  };
}

}  // namespace

Command status_command() {
  return {"status",
          {"show how far the messages a perch sent got: stored, delivered or acknowledged",
           "status [--from ID] [--json] [MESSAGE]",
           "  MESSAGE     the id of one sent message (default: the last 20 sent)\n"
           "  --from ID   the sending perch (default: $LUMO)\n"
           "  --json      an array of {message_id, to, state, sent_at, reply_to, urgent,\n"
           "              ttl_seconds, body}\n",
           "  lumo status\n"
           "  lumo status 4f0c7e0d9a8b4c3d2e1f0a9b8c7d6e5f --json\n",
           "  LUMO   the default sending perch\n",
           "  0  shown (states: stored, delivered, acknowledged, expired, or unknown where\n"
           "     the receiver's spool cannot be read or keeps no ids)\n"
           "  1  no such message was sent from the perch, or the spool could not be read\n"
           "  2  usage error\n"},
          define_status};
}

}  // namespace lumo::cli
