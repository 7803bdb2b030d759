/*
 * Turns a command line into one call of a command's handler, whose return value becomes the exit
 * code. run_cli lets each row of the command table add its options to a CLI11 subcommand and hand
 * back a handler; after parsing, it runs the handler of the subcommand that was given. In the
 * commands defined here, options travel from the parser to the handler through a shared Args
 * object, and the result is printed as a sentence or table or, with --json, as JSON.
 */
#include "lumo/cli.hpp"

#include <CLI/CLI.hpp>

#include <functional>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

#include "common/lumery.hpp"
#include "common/outcomes.hpp"
#include "common/perch.hpp"
#include "common/platform/env.hpp"
#include "common/platform/terminal.hpp"
#include "common/util/utf8.hpp"
#include "lumo/cli_command.hpp"
#include "lumo/doctor.hpp"
#include "lumo/list.hpp"
#include "lumo/send.hpp"
#include "lumo/stop.hpp"

namespace lumo {
namespace {

using cli::Command;
using cli::Handler;
using cli::print_json;
using cli::report_error;
using cli::Streams;

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

// A $LUMO that is not a valid perch id is passed over without a word and leaves the sender empty;
// the UTF-8 check comes first so that the id check sees only well-formed text.
std::string default_sender() {
  const auto lumo = platform::env_var("LUMO");
  return lumo && utf8::is_valid(*lumo) && is_valid_perch_id(*lumo) ? *lumo : std::string();
}

std::string send_sentence(const SendReport& report) {
  const std::string& target = report.outcome.target;
  switch (report.outcome.status) {
    case SendStatus::NoPerch: return "no perch named \"" + target + "\"";
    case SendStatus::EmptyMessage: return "nothing sent: the message is empty";
    case SendStatus::Sent:
    case SendStatus::Queued: break;
  }
  // Only Sent and Queued get this far. Delivery is tested before status, since Sent without direct
  // delivery means the message went to the spool of a running agent.
  if (report.delivery == Delivery::Direct) return "delivered to " + target + " (running agent)";
  if (report.outcome.status == SendStatus::Sent) {
    return target + " is running but not reachable directly; queued in its spool";
  }
  return target + " is not running; queued in its spool";
}

Handler define_send(CLI::App& cmd) {
  struct Args {
    std::string from;
    bool from_given = false;
    bool json = false;
    std::string target;
    std::vector<std::string> body;
  };
  // The parser writes into these fields when run_cli parses, after this function has returned; the
  // copy of the pointer in the handler keeps them alive until then.
  auto args = std::make_shared<Args>();
  cmd.add_option("--from", args->from, "Sender perch id (default: $LUMO when it is a valid id)");
  cmd.add_flag("--json", args->json, "Print the outcome as JSON");
  cmd.add_option("target", args->target, "Perch id of the receiving agent")->required();
  cmd.add_option("body", args->body, "Message words (default: all of standard input)");
  return [args, &cmd](const Streams& io) {
    std::string body;
    // Standard input is read to its end with whitespace and the final newline kept; words from the
    // command line are joined by single spaces.
    if (args->body.empty()) {
      body.assign(std::istreambuf_iterator<char>(io.in), std::istreambuf_iterator<char>());
    } else {
      body = joined(args->body);
    }
    // Counting the option tells an explicitly empty --from, which is used as given, from a missing
    // one, which falls back to $LUMO.
    const std::string sender = cmd.count("--from") > 0 ? args->from : default_sender();
    using Named = std::pair<const char*, const std::string*>;
    // All three are checked before anything is sent, and the first bad one, in this order, names
    // the error.
    for (const auto& [what, text] : {Named{"the target", &args->target}, Named{"the sender", &sender},
                                     Named{"the message", &body}}) {
      if (!utf8::is_valid(*text)) {
        io.err << "lumo: " << what << " is not valid UTF-8 text\n";
        return kExitUsage;
      }
    }
    auto report = send_with_report(args->target, sender, body);
    if (!report) return report_error(io, report.error());
    // The note goes to the error stream so that --json output stays parseable.
    if (report->note) io.err << *report->note << "\n";
    if (args->json) {
      if (!print_json(io, report->outcome)) return kExitFailure;
    } else {
      io.out << send_sentence(*report) << "\n";
    }
    const SendStatus status = report->outcome.status;
    // A missing perch or an empty message is an outcome, not an Error: it is printed like any
    // other and only the exit code marks the failure.
    return status == SendStatus::NoPerch || status == SendStatus::EmptyMessage ? kExitFailure : kExitOk;
  };
}

void print_list_table(std::ostream& out, const ListOutcome& outcome) {
  if (outcome.online.empty() && outcome.offline.empty()) {
    out << "no perches\n";
    return;
  }
  // Starts at the width of the heading "ID". Ids of 1 and 7 characters give 7; setw pads by the
  // same byte count that size() returns.
  std::size_t width = 2;
  for (const auto* rows : {&outcome.online, &outcome.offline}) {
    for (const PerchInfo& row : *rows) width = std::max(width, row.id.size());
  }
  out << std::left << std::setw(static_cast<int>(width)) << "ID" << "  " << std::setw(9) << "STATE"
      << "  " << std::setw(7) << "ONLINE" << "  " << std::setw(5) << "LIVE" << "  PENDING\n";
  for (const auto* rows : {&outcome.online, &outcome.offline}) {
    for (const PerchInfo& row : *rows) {
      out << std::left << std::setw(static_cast<int>(width)) << row.id << "  " << std::setw(9) << row.state
          << "  " << std::setw(7) << (row.online ? "yes" : "no") << "  " << std::setw(5)
          << (row.is_live ? "yes" : "no") << "  " << row.pending << "\n";
    }
  }
}

Handler define_list(CLI::App& cmd) {
  struct Args {
    ListOptions options;
    bool json = false;
  };
  auto args = std::make_shared<Args>();
  cmd.add_flag("--online-only", args->options.online_only, "Only perches whose agent is running");
  cmd.add_flag("--live-only", args->options.live_only, "Only perches in the live state");
  cmd.add_flag("--include-avels", args->options.include_avels, "Also list avel perches");
  cmd.add_flag("--json", args->json, "Print the outcome as JSON");
  return [args](const Streams& io) {
    auto outcome = list(args->options);
    if (!outcome) return report_error(io, outcome.error());
    if (args->json) return print_json(io, *outcome) ? kExitOk : kExitFailure;
    print_list_table(io.out, *outcome);
    return kExitOk;
  };
}

std::string stop_sentence(const StopOutcome& outcome) {
  if (outcome.stopped.empty()) return "no perches to stop";
  std::string text = "stopped ";
  for (std::size_t i = 0; i < outcome.stopped.size(); ++i) {
    if (i > 0) text += ", ";
    text += outcome.stopped[i];
  }
  return text;
}

Handler define_stop(CLI::App& cmd) {
  struct Args {
    bool all = false;
    bool json = false;
    std::string id;
  };
  auto args = std::make_shared<Args>();
  cmd.add_flag("--all", args->all, "Stop every agent and clear every perch");
  cmd.add_flag("--json", args->json, "Print the outcome as JSON");
  cmd.add_option("id", args->id, "Perch id of the agent to stop");
  return [args, &cmd](const Streams& io) {
    // Naming no agent is a usage error, so that stopping everything takes an explicit --all.
    if (!args->all && cmd.count("id") == 0) {
      io.err << kStopUsageError << "\n";
      return kExitUsage;
    }
    // An id given together with --all is passed on as it is; stop settles the combination.
    auto outcome = stop(cmd.count("id") > 0 ? std::optional<std::string_view>(args->id) : std::nullopt, args->all);
    if (!outcome) return report_error(io, outcome.error());
    if (args->json) return print_json(io, *outcome) ? kExitOk : kExitFailure;
    io.out << stop_sentence(*outcome) << "\n";
    return kExitOk;
  };
}

void print_doctor_rows(std::ostream& out, const DoctorOutcome& outcome, bool colour) {
  const auto paint = [&](const std::string& status) -> std::string {
    const std::string mark = "[" + status + "]";
    if (!colour) return mark;
    const char* code = status == "pass" ? "32" : status == "warn" ? "33" : "31";
    return std::string("\x1b[") + code + "m" + mark + "\x1b[0m";
  };
  for (const DoctorCheck& row : outcome.checks) {
    out << paint(row.status) << " " << row.name << ": " << row.detail << "\n";
  }
  out << outcome.pass_count << " passed, " << outcome.warn_count << " warnings, " << outcome.fail_count
      << " failed\n";
}

Handler define_doctor(CLI::App& cmd) {
  struct Args {
    bool fix = false;
    bool json = false;
  };
  auto args = std::make_shared<Args>();
  cmd.add_flag("--fix", args->fix, "Repair what the checks can repair");
  cmd.add_flag("--json", args->json, "Print the outcome as JSON");
  return [args](const Streams& io) {
    auto outcome = doctor(args->fix);
    if (!outcome) return report_error(io, outcome.error());
    if (args->json) {
      if (!print_json(io, *outcome)) return kExitFailure;
    } else {
      const bool colour = platform::stdout_is_terminal() && !platform::env_var("NO_COLOR");
      print_doctor_rows(io.out, *outcome, colour);
    }
    // Warnings alone still count as success; one failed check is enough for a failing exit code.
    return outcome->fail_count > 0 ? kExitFailure : kExitOk;
  };
}

const std::vector<Command>& command_table() {
  // The lambda fills a plain vector first because the finished table is const; it runs once, on
  // the first call.
  static const std::vector<Command> kCommands = [] {
    std::vector<Command> rows{
        {"send", "Send a message to an agent's perch", define_send},
        {"list", "List the perches and their pending messages", define_list},
        {"stop", "Stop one agent, or all of them", define_stop},
        {"doctor", "Check the installation's health", define_doctor},
    };
    for (Command& row : cli::receiving_commands()) rows.push_back(std::move(row));
    rows.push_back(cli::hook_command());
    return rows;
  }();
  return kCommands;
}

}  // namespace

int run_cli(int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err) {
  const Streams io{in, out, err};
  CLI::App app{"lumo: find, message and manage the coding agents on this machine", "lumo"};
  app.set_version_flag("--version", std::string("lumo ") + LUMO_VERSION);
  app.require_subcommand(1);
  std::vector<std::pair<CLI::App*, Handler>> handlers;
  for (const Command& command : command_table()) {
    // app owns the subcommand and outlives the handlers' use of it, which lets a handler keep a
    // reference to it.
    CLI::App* sub = app.add_subcommand(command.name, command.help);
    handlers.emplace_back(sub, command.define(*sub));
  }
  // Help and version requests are thrown by CLI11 as exceptions derived from ParseError, so they
  // are caught before it; they print to out and exit with 0. Real mistakes print to err, and
  // CLI11's own exit code is replaced by kExitUsage.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, out, err);
  } catch (const CLI::ParseError& e) {
    app.exit(e, err, err);
    return kExitUsage;
  }
  for (const auto& [sub, handler] : handlers) {
    // require_subcommand(1) lets exactly one subcommand through, so the first match is the only
    // one.
    if (sub->parsed()) return handler(io);
  }
  return kExitUsage;
}

}  // namespace lumo
