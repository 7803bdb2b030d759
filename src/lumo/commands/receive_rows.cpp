// The command-line rows for taking perches and reading messages.

#include <filesystem>

#include <nlohmann/json.hpp>
#include <iterator>
#include <memory>
#include <system_error>

#include "common/lumery.hpp"
#include "common/membership.hpp"
#include "common/message.hpp"
#include "common/platform/env.hpp"
#include "common/platform/process.hpp"
#include "common/envelope.hpp"
#include "common/util/display.hpp"
#include "common/util/utc_time.hpp"
#include "common/util/words.hpp"
#include "common/text/utf8.hpp"
#include "lumo/cli/cli_command.hpp"
#include "common/core/conversation.hpp"
#include "common/core/inbox.hpp"
#include "common/core/ring.hpp"
#include "common/core/send.hpp"

namespace lumo::cli {
namespace {

std::optional<std::string> current_directory() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return fs::path_text(cwd);
}

Handler define_init(CLI::App&) {
  return [](const Streams& io) {
    auto home = command_home();
    if (!home) return report_error(io, home.error());
    if (auto made = init_home(*home); !made) return report_error(io, made.error());
    io.out << escape_for_terminal(fs::path_text(home->root)) << "\n";
    return flushed(io) ? kExitOk : kExitFailure;
  };
}

Handler define_join(CLI::App& cmd) {
  struct Args {
    std::string id;
    JoinRequest request;
    std::string state = "listener";
    std::string parent;
    std::string pid;
    std::string parent_pid;
    std::string cwd;
  };
  auto args = std::make_shared<Args>();
  cmd.add_option("id", args->id, "Perch id to take")->required();
  cmd.add_option("--state", args->state, "listener, capsule, live, avel, spine, touch or working")
      ->capture_default_str();
  cmd.add_option("--parent", args->parent, "Parent perch id (avel and worker perches sit under it)");
  cmd.add_option("--pid", args->pid, "The agent's process id (default: the process that ran lumo)");
  cmd.add_option("--parent-pid", args->parent_pid, "The agent's parent process id");
  cmd.add_option("--session", args->request.session_id, "The host session id");
  cmd.add_option("--mode", args->request.mode, "The agent's mode word")->capture_default_str();
  cmd.add_option("--cwd", args->cwd, "The agent's working directory (default: the current one)");
  cmd.add_flag("--force", args->request.force, "Take the perch even when another live process holds it");
  return [args, &cmd](const Streams& io) {
    JoinRequest request = args->request;
    const auto state = parse_perch_state(args->state);
    if (!state) return usage_error(io, "unknown state " + quoted_for_terminal(args->state));
    request.state = *state;
    if (const auto checked = check_perch_id(args->id); !checked) {
      return usage_error(io, quoted_for_terminal(args->id) + " is not a perch id: " + checked.error().message);
    }
    if (cmd.count("--parent") > 0) {
      if (const auto checked = check_perch_id(args->parent); !checked) {
        return usage_error(io, "--parent " + quoted_for_terminal(args->parent) + " is not a perch id: " +
                                   checked.error().message);
      }
      request.parent_id = args->parent;
    }
    for (const std::string* text : {&request.session_id, &request.mode, &args->cwd}) {
      if (!utf8::is_valid(*text)) return usage_error(io, "the arguments must be valid UTF-8 text");
    }
    if (cmd.count("--parent-pid") > 0) {
      const auto parent_pid = parse_process_id("--parent-pid", args->parent_pid);
      if (!parent_pid) return usage_error(io, parent_pid.error().message);
      request.parent_pid = *parent_pid;
    }
    if (cmd.count("--pid") > 0) {
      const auto pid = parse_process_id("--pid", args->pid);
      if (!pid) return usage_error(io, pid.error().message);
      if (*pid == 0) return usage_error(io, "the agent's pid must be a positive number");
      request.pid = *pid;
    } else {
      request.pid = platform::parent_pid();
      // The system names no parent (wine does so for a program started from
      // outside it): there is no agent to record unless the caller names it.
      if (request.pid == 0) return usage_error(io, "no parent process to record; pass --pid");
    }
    request.cwd = cmd.count("--cwd") > 0 ? std::optional<std::string>(args->cwd) : current_directory();
    auto home = command_home();
    if (!home) return report_error(io, home.error());
    const Perch perch = locate_perch(*home, args->id, request.parent_id).perch;
    if (auto joined = join_perch(*home, perch, request); !joined) return report_error(io, joined.error());
    io.out << "joined " << escape_for_terminal(perch.id) << " (pid " << request.pid << ") at "
           << escape_for_terminal(fs::path_text(perch.dir)) << "\n";
    return flushed(io) ? kExitOk : kExitFailure;
  };
}

Handler define_leave(CLI::App& cmd) {
  auto id = std::make_shared<std::string>();
  cmd.add_option("id", *id, "Perch id to leave (default: $LUMO)");
  return [id, &cmd](const Streams& io) {
    const auto chosen = chosen_perch_id(io, cmd, *id);
    if (!chosen) return kExitUsage;
    auto home = command_home();
    if (!home) return report_error(io, home.error());
    if (auto left = leave_perch(*home, locate_perch(*home, *chosen).perch); !left) return report_error(io, left.error());
    io.out << "left " << escape_for_terminal(*chosen) << "; its record and spool stay\n";
    return flushed(io) ? kExitOk : kExitFailure;
  };
}

// A line on standard error for each batch of connections the receiver refused.
Receiver::Notice refusal_notice(const Streams& io) {
  return [&io](const std::string& text) {
    io.err << "lumo: " << escape_for_terminal(text) << "\n";
    io.err.flush();
  };
}

std::string thread_time(std::int64_t ms) {
  return utc_time_text(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

// A conversation for a person: each message with who wrote to whom, when,
// and how far it got.
std::string thread_text(const std::vector<ThreadMessage>& thread) {
  std::string text;
  for (const ThreadMessage& m : thread) {
    text += "[" + thread_time(m.sent_ms) + "] " + escape_for_terminal(m.from_id.empty() ? "(no sender)" : m.from_id) +
            " \u2192 " + escape_for_terminal(m.to_id) + " (message " + escape_for_terminal(m.message_id) + ", " +
            std::string(receipt_word(m.receipt)) + "):\n" + indented_for_terminal(m.body);
  }
  return text;
}

std::string thread_json(const std::vector<ThreadMessage>& thread) {
  auto array = nlohmann::ordered_json::array();
  for (const ThreadMessage& m : thread) {
    array.push_back({{"message_id", m.message_id},
                     {"from", m.from_id},
                     {"to", m.to_id},
                     {"body", m.body},
                     {"reply_to", m.reply_to.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(m.reply_to)},
                     {"sent_at", thread_time(m.sent_ms)},
                     {"state", receipt_word(m.receipt)}});
  }
  return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Handler define_inbox(CLI::App& cmd) {
  struct Args {
    InboxOptions options;
    std::string id;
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
    if (cmd.count("--message") > 0) {
      if (args->options.peek || args->options.follow || cmd.count("--wait") > 0 || cmd.count("--thread") > 0) {
        return usage_error(io, "--message shows one message and takes no --peek, --wait, --follow or --thread");
      }
      auto home = command_home();
      if (!home) return report_error(io, home.error());
      auto shown = show_whole(*home, locate_perch(*home, *chosen).perch, args->message, args->options.json, io.out);
      if (!shown) return report_error(io, shown.error());
      return flushed(io) ? kExitOk : kExitFailure;
    }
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
      io.out << (args->options.json ? thread_json(*thread) : thread_text(*thread));
      return flushed(io) ? kExitOk : kExitFailure;
    }
    InboxOptions options = args->options;
    if (cmd.count("--wait") > 0) {
      const auto wait = parse_seconds("--wait", args->wait_seconds);
      if (!wait) return usage_error(io, wait.error().message);
      options.wait = *wait;
    }
    auto home = command_home();
    if (!home) return report_error(io, home.error());
    auto shown = inbox(*home, locate_perch(*home, *chosen).perch, options, io.out, refusal_notice(io));
    if (!shown) return report_error(io, shown.error());
    return kExitOk;
  };
}

std::string ring_sentence(const RingReport& report) {
  const std::string target = escape_for_terminal(report.outcome.target);
  switch (report.outcome.status) {
    case RingStatus::NoPerch: return "no perch named \"" + target + "\"\n";
    case RingStatus::EmptyMessage: return "nothing sent: the message is empty\n";
    case RingStatus::SentAndReplied: return target + " replied:\n" + indented_for_terminal(*report.outcome.reply);
    case RingStatus::Queued: break;
  }
  const bool direct = report.delivery == Delivery::Direct || report.delivery == Delivery::DirectPlain;
  const std::string how = direct ? "the message was delivered to it directly"
                                                               : "the message is queued in its spool";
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
  auto args = std::make_shared<Args>();
  cmd.add_option("target", args->target, "Perch id of the agent to ring")->required();
  cmd.add_option("body", args->body, "Message words (default: all of standard input)");
  cmd.add_option("--from", args->from, "Your perch id, where the reply goes (default: $LUMO)");
  cmd.add_option("--timeout", args->timeout_seconds, "Seconds to wait for the reply")->capture_default_str();
  cmd.add_flag("--json", args->json, "Print the outcome as JSON");
  return [args, &cmd](const Streams& io) {
    const auto timeout = parse_seconds("--timeout", args->timeout_seconds);
    if (!timeout) return usage_error(io, timeout.error().message);
    std::string sender;
    if (cmd.count("--from") > 0) {
      if (const auto checked = check_perch_id(args->from); !checked) {
        return usage_error(io, "--from " + quoted_for_terminal(args->from) + " is not a perch id: " +
                                   checked.error().message);
      }
      sender = args->from;
    } else if (const auto lumo = lumo_variable(); !lumo) {
      return usage_error(io, "ring needs the sender's perch id for the reply: --from ID, or $LUMO set to one");
    } else if (lumo->problem) {
      return bad_lumo_variable(io, *lumo);
    } else {
      sender = lumo->text;
    }
    if (!utf8::is_valid(args->target)) return usage_error(io, "the target is not valid UTF-8 text");
    if (args->target == sender) {
      return usage_error(io, "ring waits for another perch's reply, and " + quoted_for_terminal(sender) +
                                 " is the perch that would wait; use send to leave yourself a note");
    }
    const std::string body = args->body.empty() ? read_message_body(io.in) : words::joined(args->body);
    auto message = Message::from_body(body);
    if (!message) return usage_error(io, message.error().message);
    auto home = command_home();
    if (!home) return report_error(io, home.error());
    RingRequest request{args->target, locate_perch(*home, sender).perch, std::move(*message), {}, {}, {}};
    request.timeout = *timeout;
    auto link = link_for_targets(*home, std::span(&args->target, 1));
    if (!link) return report_error(io, link.error());
    request.link = std::move(*link);
    request.notice = refusal_notice(io);
    const bool json = args->json;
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
    return report->outcome.status == RingStatus::SentAndReplied ? kExitOk : kExitFailure;
  };
}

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

Handler define_drain(CLI::App& cmd) {
  auto id = std::make_shared<std::string>();
  cmd.add_option("id", *id, "Perch id whose spool to drain (default: $LUMO)");
  return [id, &cmd](const Streams& io) {
    const auto chosen = chosen_perch_id(io, cmd, *id);
    if (!chosen) return kExitUsage;
    auto home = command_home();
    if (!home) return report_error(io, home.error());
    auto drained = drain(*home, locate_perch(*home, *chosen).perch);
    if (!drained) return report_error(io, drained.error());
    io.out << "drained " << *drained << (*drained == 1 ? " message" : " messages") << " from "
           << escape_for_terminal(*chosen) << "\n";
    return flushed(io) ? kExitOk : kExitFailure;
  };
}

}  // namespace

std::vector<Command> receiving_commands() {
  return {
      {"init",
       {"create the zet home's standard layout and print where it is",
        "init",
        "  (no arguments)\n",
        "  lumo init\n"
        "  ZET_HOME=/tmp/scratch lumo init\n",
        "",
        "  0  the layout exists\n  1  the zet home could not be made\n  2  usage error\n"},
       define_init},
      {"join",
       {"take a perch: write its record and announce it ready",
        "join [--state WORD] [--parent ID] [--pid PID] [--parent-pid PID] [--session TEXT]\n"
        "       [--mode WORD] [--cwd DIR] [--force] [--] ID",
        "  ID                the perch to take; avel and worker ids sit under their parent\n"
        "  --state WORD      listener (default), capsule, live, avel, spine, touch or working\n"
        "  --parent ID       the parent perch of an avel or worker perch\n"
        "  --pid PID         the agent's process (default: the process that ran lumo)\n"
        "  --parent-pid PID  the agent's parent process\n"
        "  --session TEXT    the host session the agent belongs to\n"
        "  --mode WORD       the agent's mode word (default: cli)\n"
        "  --cwd DIR         the agent's working directory (default: the current one)\n"
        "  --force           take the perch even when another live process holds it\n",
        "  lumo join alice\n"
        "  export LUMO=alice; lumo join \"$LUMO\" --state live\n"
        "  lumo join alice-avel --parent alice\n",
        "",
        "  0  the perch is taken\n"
        "  1  another live process holds it, a perch of the same id in other letter case\n"
        "     is there, or it could not be written\n"
        "  2  usage error, also when no --pid is given and no parent process can be found\n"},
       define_join},
      {"leave",
       {"give up a perch: no longer ready, no longer registered; record and spool stay",
        "leave [--] [ID]",
        "  ID   the perch to leave (default: $LUMO)\n",
        "  lumo leave\n"
        "  lumo leave alice\n",
        "  LUMO   the default perch\n",
        "  0  the perch was left\n  1  the zet home could not be read or made\n"
        "  2  usage error: no id and no valid $LUMO\n"},
       define_leave},
      {"inbox",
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
       define_inbox},
      {"ring",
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
       define_ring},
      {"whoami",
       {"show the perch named by $LUMO and whether its agent is running",
        "whoami [--json]",
        "  --json   print the outcome as one line of JSON\n",
        "  lumo whoami\n"
        "  LUMO=alice lumo whoami --json\n",
        "  LUMO   the perch to show\n",
        "  0  shown\n  1  $LUMO is unset\n  2  usage error, including a $LUMO that is not a perch id\n"},
       define_whoami},
      {"drain",
       {"delete a spool's delivered and expired messages; undelivered ones stay",
        "drain [--] [ID]",
        "  ID   the perch whose spool to drain (default: $LUMO)\n",
        "  lumo drain\n"
        "  lumo drain alice\n",
        "  LUMO   the default perch\n",
        "  0  drained (the count is printed)\n  1  the spool could not be changed\n"
        "  2  usage error: no id and no valid $LUMO\n"},
       define_drain},
  };
}

}  // namespace lumo::cli
