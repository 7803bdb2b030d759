// The command-line row of `inbox`: reading a perch's messages and conversations.

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/core/conversation.hpp"
#include "common/core/inbox.hpp"
#include "common/envelope.hpp"
#include "common/lumery.hpp"
#include "common/perch.hpp"
#include "common/util/display.hpp"
#include "common/util/utc_time.hpp"
#include "lumo/cli/cli_command.hpp"

namespace lumo::cli {
namespace {

// Takes milliseconds since the epoch of the system clock, so 1000 is one second past the start of
// 1970 in UTC. Both forms of a conversation use it, which keeps their times alike.
std::string thread_time(std::int64_t ms) {
  return utc_time_text(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

// A conversation for a person: each message with who wrote to whom, when,
// and how far it got.
std::string thread_text(const std::vector<ThreadMessage>& thread) {
  std::string text;
  for (const ThreadMessage& m : thread) {
    // Ids and the body come from stored messages, so each passes through an escaping or indenting
    // helper before it joins the text. A message without a sender shows "(no sender)" here, while
    // the JSON form keeps the empty string.
    text += "[" + thread_time(m.sent_ms) + "] " +
            escape_for_terminal(m.from_id.empty() ? "(no sender)" : m.from_id) + " \u2192 " +
            escape_for_terminal(m.to_id) + " (message " + escape_for_terminal(m.message_id) + ", " +
            std::string(receipt_word(m.receipt)) + "):\n" + indented_for_terminal(m.body);
  }
  return text;
}

// Builds one array with an object for each message, in the order of the thread; an empty thread
// gives "[]". The ordered type keeps the keys as they are written here. Each inner pair starts
// with a string, which is what makes the library read the braces as an object and not as a nested
// array.
std::string thread_json(const std::vector<ThreadMessage>& thread) {
  auto array = nlohmann::ordered_json::array();
  for (const ThreadMessage& m : thread) {
    // An empty reply_to becomes null, so that a reader can tell a message that answers nothing
    // without comparing strings.
    array.push_back({{"message_id", m.message_id},
                     {"from", m.from_id},
                     {"to", m.to_id},
                     {"body", m.body},
                     {"reply_to", m.reply_to.empty() ? nlohmann::ordered_json(nullptr)
                                                     : nlohmann::ordered_json(m.reply_to)},
                     {"sent_at", thread_time(m.sent_ms)},
                     {"state", receipt_word(m.receipt)}});
  }
  // The array is written on one line. Bytes that are not valid UTF-8 are replaced in the output;
  // with the library's default handler dump would throw on them.
  return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Three ways of reading share this handler: one message by number, one conversation, or the
// waiting messages. The first two are tried in that order and return on their own, so the code at
// the end runs only when neither --message nor --thread was given.
Handler define_inbox(CLI::App& cmd) {
  struct Args {
    InboxOptions options;
    std::string id;
    // Kept as text, so that parse_seconds judges it and a bad value is reported by the handler as
    // a usage error.
    std::string wait_seconds;
    std::string thread;
    std::int64_t message = 0;
  };
  auto args = std::make_shared<Args>();
  cmd.add_option("id", args->id, "Perch id to read (default: $LUMO)");
  cmd.add_flag("--peek", args->options.peek, "Show the messages without marking them delivered");
  cmd.add_option("--wait", args->wait_seconds, "Wait up to SECONDS for the first message");
  cmd.add_flag("--follow", args->options.follow, "Keep showing messages as they arrive, until interrupted");
  cmd.add_flag("--json", args->options.json, "Print JSON: an array, or one object per line with --follow");
  cmd.add_option("--thread", args->thread, "Show the conversation of a message instead");
  cmd.add_option("--message", args->message, "Show the one message of this number whole (as a hook names it)")
      ->check(CLI::PositiveNumber);
  return [args, &cmd](const Streams& io) {
    const auto chosen = chosen_perch_id(io, cmd, args->id);
    if (!chosen) return kExitUsage;
    // Asks whether the option was given and does not look at the value, which is 0 when it was
    // not. The parser's check has already refused zero and negative numbers.
    if (cmd.count("--message") > 0) {
      // These options would contradict a single message, so they are refused and not ignored.
      // --json is not among them: it is passed on to show_whole. As --thread is refused here too,
      // the two special forms cannot be combined.
      if (args->options.peek || args->options.follow || cmd.count("--wait") > 0 ||
          cmd.count("--thread") > 0) {
        return usage_error(io,
                           "--message shows one message and takes no --peek, --wait, --follow or --thread");
      }
      auto home = command_home();
      if (!home) return report_error(io, home.error());
      auto shown =
          show_whole(*home, locate_perch(*home, *chosen).perch, args->message, args->options.json, io.out);
      if (!shown) return report_error(io, shown.error());
      return flushed(io) ? kExitOk : kExitFailure;
    }
    // The id is checked before the conflicting options, so a command line wrong in both ways hears
    // about the id first. Both checks come before the home is looked up.
    if (cmd.count("--thread") > 0) {
      if (!is_message_id(args->thread)) {
        return usage_error(io, "--thread takes a message id (32 lower-case hexadecimal digits), not " +
                                   quoted_for_terminal(args->thread));
      }
      if (args->options.peek || args->options.follow || cmd.count("--wait") > 0) {
        return usage_error(io, "--thread shows a conversation and takes no --peek, --wait or --follow");
      }
      auto home = command_home();
      if (!home) return report_error(io, home.error());
      auto thread = thread_of(*home, locate_perch(*home, *chosen).perch, args->thread);
      if (!thread) return report_error(io, thread.error());
      // The whole conversation is built as one string before it is printed, so an error from
      // thread_of leaves standard output empty.
      io.out << (args->options.json ? thread_json(*thread) : thread_text(*thread));
      return flushed(io) ? kExitOk : kExitFailure;
    }
    // A copy, because the parsed wait is added to it while args stays as the parser filled it.
    // Without --wait, the wait keeps the default that InboxOptions gives it.
    InboxOptions options = args->options;
    if (cmd.count("--wait") > 0) {
      const auto wait = parse_seconds("--wait", args->wait_seconds);
      if (!wait) return usage_error(io, wait.error().message);
      options.wait = *wait;
    }
    auto home = command_home();
    if (!home) return report_error(io, home.error());
    // The messages go straight to the output stream from within inbox, which --follow needs, since
    // it keeps showing them until interrupted. The notice made from io is handed over with them.
    auto shown = inbox(*home, locate_perch(*home, *chosen).perch, options, io.out, refusal_notice(io));
    if (!shown) return report_error(io, shown.error());
    return kExitOk;
  };
}

}  // namespace

Command inbox_command() {
  return {"inbox",
          {"show a perch's waiting messages, urgent ones first, and mark them delivered",
           "inbox [--peek] [--wait SECONDS] [--follow] [--json] [--thread MSG | --message N] [--] [ID]",
           "  ID               the perch to read (default: $LUMO)\n"
           "  --peek           show the messages without marking them delivered\n"
           "  --wait SECONDS   wait up to SECONDS for the first message when none is there\n"
           "  --follow         keep showing messages as they arrive, until interrupted\n"
           "  --json           an array of {id, from, body, created_at, message_id, reply_to,\n"
           "                   re, urgent}; one object per line with --follow\n"
           "  --thread MSG     show the conversation of message MSG instead, in order, both\n"
           "                   sides, with how far each message got; nothing is marked\n"
           "  --message N      show message number N (its id in --json) whole and mark it\n"
           "                   delivered: the rest of a long one a hook showed in part\n",
           "  lumo inbox\n"
           "  lumo inbox alice --wait 30\n"
           "  lumo inbox --follow --json\n"
           "  lumo inbox --thread 4f0c7e0d9a8b4c3d2e1f0a9b8c7d6e5f\n",
           "  LUMO   the default perch\n",
           "  0  the messages were shown (also when none came in time)\n"
           "  1  the spool could not be read, or standard output could not be written\n"
           "  2  usage error: no id and no valid $LUMO\n"},
          define_inbox};
}

}  // namespace lumo::cli
