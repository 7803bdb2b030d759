#pragma once

// What every row of the command table is made of, shared by the files that
// define commands for the command line.

#include <CLI/CLI.hpp>

#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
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
};

// A fatal error's message stands alone; any other is prefixed with the program's name.
inline int report_error(const Streams& io, const Error& error) {
  io.err << (error.fatal ? "" : "lumo: ") << error.message << "\n";
  return kExitFailure;
}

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

// Message words joined with single spaces.
std::string joined(const std::vector<std::string>& words);

// Standard input up to one byte past the largest message, so that an
// oversized stream is recognised without being held whole.
std::string read_message_body(std::istream& in);

// Why `body` cannot be sent (too large, not UTF-8, holds NUL), if it cannot.
std::optional<std::string> message_body_problem(const std::string& body);

// The rows for taking perches and reading messages: init, join, leave,
// inbox, ring, whoami, drain.
std::vector<Command> receiving_commands();

// The row of the host's hooks: `hook session-start` and the other events,
// `hook install` and `hook uninstall`.
Command hook_command();

}  // namespace lumo::cli
