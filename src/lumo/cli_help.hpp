#pragma once

// The words `lumo` shows about itself: the short usage, each command's help,
// and the nearest known word for a mistyped one. The texts live in the
// command table's rows; this module only lays them out.

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace lumo {

struct CommandHelp {
  const char* purpose;        // one line, no full stop
  const char* usage;          // after "lumo "
  const char* arguments;      // indented lines: arguments and options
  const char* examples;       // indented lines
  const char* environment;    // indented lines; ZET_HOME and the colour variables are added
  const char* exit_statuses;  // indented lines
};

struct CommandName {
  std::string_view name;
  std::string_view purpose;
};

void print_usage(std::ostream& out, std::span<const CommandName> commands);

void print_command_help(std::ostream& out, std::string_view name, const CommandHelp& help);

// The candidate closest to `word` when it is close enough to be a likely
// typing slip (a few letters apart, or a prefix of it).
std::optional<std::string_view> closest_word(std::string_view word, std::span<const std::string_view> candidates);

}  // namespace lumo
