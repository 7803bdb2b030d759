#pragma once

// What every row of the command table is made of, shared by the files that
// define commands for the command line.

#include <CLI/CLI.hpp>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/outcomes.hpp"
#include "lumo/cli.hpp"

namespace lumo::cli {

struct Streams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// A command's handler runs after parsing and returns the exit status.
using Handler = std::function<int(const Streams&)>;

struct Command {
  const char* name;
  const char* help;
  std::function<Handler(CLI::App&)> define;  // adds options, returns the handler bound to them
};

// A fatal error's message stands alone; any other is prefixed with the program's name.
inline int report_error(const Streams& io, const Error& error) {
  io.err << (error.fatal ? "" : "lumo: ") << error.message << "\n";
  return kExitFailure;
}

// Flushes standard output; a failed write is a command error.
inline bool flushed(const Streams& io) {
  io.out.flush();
  if (io.out) return true;
  report_error(io, Error{"cannot write to standard output"});
  return false;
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

// The rows for taking perches and reading messages: init, join, leave,
// inbox, ring, whoami, drain.
std::vector<Command> receiving_commands();

// The row of the host's hooks: `hook session-start` and the other events,
// `hook install` and `hook uninstall`.
Command hook_command();

}  // namespace lumo::cli
