// The command-line row of `ring`: a message and the wait for its reply.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/core/ring.hpp"
#include "common/core/send.hpp"
#include "common/lumery.hpp"
#include "common/message.hpp"
#include "common/perch.hpp"
#include "common/text/utf8.hpp"
#include "common/util/display.hpp"
#include "common/util/words.hpp"
#include "lumo/cli/cli_command.hpp"

namespace lumo::cli {
namespace {

// Sends one message to another perch, waits for the answer, and reports it as a sentence or as
// JSON. The definer binds the options to shared storage; its handler checks them, settles who the
// sender is, builds a RingRequest and passes it to ring() with a callback that prints the report.
// ring_sentence supplies the wording for that callback when JSON was not asked for. ring_command
// joins the definer to its name and help.
std::string ring_sentence(const RingReport& report) {
  const std::string target = escape_for_terminal(report.outcome.target);
  switch (report.outcome.status) {
    case RingStatus::NoPerch:
      return "no perch named \"" + target + "\"\n";
    case RingStatus::EmptyMessage:
      return "nothing sent: the message is empty\n";
    case RingStatus::SentAndReplied:
      // The reply is dereferenced without a test, so SentAndReplied must come with a reply set.
      return target + " replied:\n" + indented_for_terminal(*report.outcome.reply);
    case RingStatus::Queued:
      break;
  }
  // Past the switch the status is Queued, which means no answer in time. The delivery value then
  // tells whether the message reached the agent directly or lies in its spool.
  const bool direct = report.delivery == Delivery::Direct || report.delivery == Delivery::DirectPlain;
  const std::string how =
      direct ? "the message was delivered to it directly" : "the message is queued in its spool";
  return "no reply from " + target + " in time; " + how + "\n";
}

Handler define_ring(CLI::App& cmd) {
  struct Args {
    std::string target;
    std::vector<std::string> body;
    std::string from;
    std::string timeout_seconds = "60";
    bool json = false;
  };
  // The handler shares ownership of Args, because the options write into it during parsing, after
  // this function has returned.
  auto args = std::make_shared<Args>();
  cmd.add_option("target", args->target, "Perch id of the agent to ring")->required();
  cmd.add_option("body", args->body, "Message words (default: all of standard input)");
  cmd.add_option("--from", args->from, "Your perch id, where the reply goes (default: $LUMO)");
  cmd.add_option("--timeout", args->timeout_seconds, "Seconds to wait for the reply")->capture_default_str();
  cmd.add_flag("--json", args->json, "Print the outcome as JSON");
  return [args, &cmd](const Streams& io) {
    // Parsed first, so that a bad number is refused before the handler reads standard input or
    // opens the home.
    const auto timeout = parse_seconds("--timeout", args->timeout_seconds);
    if (!timeout) return usage_error(io, timeout.error().message);
    std::string sender;
    // An explicit --from is checked and used without looking at $LUMO. Otherwise the variable must
    // be set and well formed, since the reply needs a perch to come back to.
    if (cmd.count("--from") > 0) {
      if (const auto checked = check_perch_id(args->from); !checked) {
        return usage_error(io, "--from " + quoted_for_terminal(args->from) +
                                   " is not a perch id: " + checked.error().message);
      }
      sender = args->from;
    } else if (const auto lumo = lumo_variable(); !lumo) {
      return usage_error(io,
                         "ring needs the sender's perch id for the reply: --from ID, or $LUMO set to one");
    } else if (lumo->problem) {
      return bad_lumo_variable(io, *lumo);
    } else {
      sender = lumo->text;
    }
    if (!utf8::is_valid(args->target)) return usage_error(io, "the target is not valid UTF-8 text");
    // Refused because the perch would be waiting for itself until the timeout ran out.
    if (args->target == sender) {
      return usage_error(io, "ring waits for another perch's reply, and " + quoted_for_terminal(sender) +
                                 " is the perch that would wait; use send to leave yourself a note");
    }
    // Standard input is read only when no words were given, so `ring bob hello` never waits for
    // input.
    const std::string body = args->body.empty() ? read_message_body(io.in) : words::joined(args->body);
    auto message = Message::from_body(body);
    if (!message) return usage_error(io, message.error().message);
    auto home = command_home();
    if (!home) return report_error(io, home.error());
    // The sender's perch is located here, while the target stays a plain id for ring() to look up;
    // an unknown one comes back as NoPerch.
    RingRequest request{args->target, locate_perch(*home, sender).perch, std::move(*message), {}, {}, {}};
    request.timeout = *timeout;
    auto link = link_for_targets(*home, std::span(&args->target, 1));
    if (!link) return report_error(io, link.error());
    request.link = std::move(*link);
    request.notice = refusal_notice(io);
    const bool json = args->json;
    // The callback returns false when the report could not be written, which lets ring() know that
    // nobody saw the reply.
    auto report = ring(*home, request, [&](const RingReport& r) {
      if (json) {
        if (!print_json(io, r.outcome)) return false;
      } else {
        io.out << ring_sentence(r);
      }
      io.out.flush();
      return static_cast<bool>(io.out);
    });
    if (!report) return report_error(io, report.error());
    // A timeout exits with failure even if the message was delivered; the printed sentence tells
    // the cases apart.
    return report->outcome.status == RingStatus::SentAndReplied ? kExitOk : kExitFailure;
  };
}

}  // namespace

// The texts follow the order summary, usage, arguments, examples, environment and exit codes. The
// default of 60 seconds is repeated in them by hand and has to match Args.
Command ring_command() {
  return {"ring",
          {"send a message and wait for the target's reply",
           "ring [--from ID] [--timeout SECONDS] [--json] [--] TARGET [WORDS...]",
           "  TARGET             the perch to ring\n"
           "  WORDS              the message; without words, all of standard input\n"
           "  --from ID          your perch, where the reply goes (default: $LUMO)\n"
           "  --timeout SECONDS  how long to wait for the reply (default: 60)\n"
           "  --json             print the outcome as one line of JSON\n",
           "  lumo ring bob \"are the tests green?\"\n"
           "  lumo ring --from alice --timeout 10 bob \"ping\"\n",
           "  LUMO   the default sender\n",
           "  0  the reply came and was printed\n"
           "  1  no such perch, an empty message, or no reply in time (the sentence says\n"
           "     whether the message was delivered or queued)\n"
           "  2  usage error\n"},
          define_ring};
}

}  // namespace lumo::cli
