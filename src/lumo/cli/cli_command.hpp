#pragma once

// The toolkit every command row is written with: what a row is made of, the
// one way to report an error, and the parsers of the values options take. It
// knows no command; the table of rows sits beside the program's entry.

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/deadline.hpp"
#include "common/error.hpp"
#include "common/lumery.hpp"
#include "common/outcomes.hpp"
#include "lumo/cli/cli.hpp"
#include "lumo/cli/cli_help.hpp"
#include "lumo/cli/render.hpp"

namespace lumo::cli {

struct Streams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  Style style{};  // whether human output may use colour
};

// A command's handler runs after parsing and returns the exit status.
using Handler = std::function<int(const Streams&)>;

// A row: the name, the help `lumo help NAME` shows (a row may give only the
// purpose line), and the definition that adds its options to a parser and
// returns the handler bound to them.
struct Command {
  const char* name;
  CommandHelp help;
  std::function<Handler(CLI::App&)> define;
  // Optional: the definition for one command line, given the words after the
  // name, for a row that need not build its whole parser for every line (a
  // subcommand only when a word names it). Help, the manual page and the
  // completions describe the row through `define`.
  std::function<Handler(CLI::App&, std::span<const std::string>)> define_for_line{};
};

// The one way a command reports a failure: the message on standard error,
// escaped for the terminal (it may hold ids, paths and texts from the home),
// after "lumo: " unless the error is fatal; status 1.
int report_error(const Streams& io, const Error& error);

// The one way a command reports a usage error: the sentence, escaped, on
// standard error after "lumo: "; status 2.
int usage_error(const Streams& io, std::string_view text);

// The zet home of the command that runs: resolved once by its handler, which
// hands it down; from then on no link below it is followed.
Result<Home> command_home();

// $LUMO as every command reads it: nothing when it is unset or empty;
// otherwise its text and, when it cannot name a perch, why not.
struct LumoVariable {
  std::string text;
  std::optional<std::string> problem;
};
std::optional<LumoVariable> lumo_variable();

// The usage error for a $LUMO that cannot name a perch.
int bad_lumo_variable(const Streams& io, const LumoVariable& lumo);

// The perch id a command acts on: its id argument when given, else $LUMO.
// None, after a usage error, when the one used is not a valid perch id or
// neither is there.
std::optional<std::string> chosen_perch_id(const Streams& io, CLI::App& cmd, const std::string& given);

// The perch a command acts for: the value of `option` (--from, --perch) when
// given, else $LUMO. None, after a usage error, when the one used is not a
// valid perch id or neither is there.
std::optional<std::string> acting_perch_id(const Streams& io, CLI::App& cmd, const char* option,
                                           const std::string& given);

// Flushes standard output; false when a write failed. The command line
// reports that failure once, after any command, so handlers only pass it on.
inline bool flushed(const Streams& io) {
  io.out.flush();
  return static_cast<bool>(io.out);
}

// Prints the outcome's JSON and a line feed; a rendering error is a command error.
template <class Outcome>
bool print_json(const Streams& io, const Outcome& outcome) {
  auto json = to_json(outcome);
  if (!json) {
    report_error(io, json.error());
    return false;
  }
  io.out << *json << "\n";
  return true;
}

// A line on standard error for each batch of connections a waiting
// command's receiver refused.
std::function<void(const std::string&)> refusal_notice(const Streams& io);

// Standard input up to one byte past the largest message, so that an
// oversized stream is recognised without being held whole.
std::string read_message_body(std::istream& in);

// The value of a seconds option (`option` names it in the error): decimal
// digits with an optional fraction ("30", "0.5"), at most kMaxWaitSeconds,
// whole milliseconds (a finer fraction is dropped). Anything else is refused
// with a sentence saying what the option takes: a sign (also "-0"), an
// exponent ("1e3", "1e999"), a hexadecimal form ("0x1p3"), "nan", "inf" and
// spaces.
Result<std::chrono::milliseconds> parse_seconds(std::string_view option, std::string_view text);

// The value of a lifetime option (`option` names it in the error): decimal
// digits with an optional unit, s, m, h or d ("90", "45s", "30m", "2h",
// "7d"), more than nothing and at most ten years.
Result<std::chrono::seconds> parse_duration(std::string_view option, std::string_view text);

// The value of a process id option: decimal digits, at most 4294967295 (a
// sign, a hexadecimal or other form is refused). 0 passes; the caller says
// whether it may stand.
Result<std::uint32_t> parse_process_id(std::string_view option, std::string_view text);

// A program installed beside lumo that a command hands its work over to.
struct ProgramBeside {
  std::string_view name;  // "lumo-link"
  std::string_view role;  // what it is, for the error when it is missing
};

// Replaces this process with `program` run with `arguments`; returns only
// when that failed (then after the error, status 1).
int run_program_beside(const Streams& io, const ProgramBeside& program, const std::vector<std::string>& arguments);

// The toolkit's own row: `completion`, whose scripts follow the table.
Command completion_command(std::function<const Table&()> table);

}  // namespace lumo::cli
