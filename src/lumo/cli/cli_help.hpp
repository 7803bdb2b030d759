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

// A command's help. A row may give only the purpose; the missing sections
// are then left out (the usage line becomes "lumo NAME ...").
struct CommandHelp {
  CommandHelp(const char* purpose_line) : purpose(purpose_line) {}  // NOLINT: rows may give the purpose alone
  CommandHelp(const char* purpose_line, const char* usage_line, const char* arguments_text,
              const char* examples_text, const char* environment_text, const char* exit_text)
      : purpose(purpose_line),
        usage(usage_line),
        arguments(arguments_text),
        examples(examples_text),
        environment(environment_text),
        exit_statuses(exit_text) {}

  const char* purpose;                  // one line, no full stop
  const char* usage = nullptr;          // after "lumo "
  const char* arguments = nullptr;      // indented lines: arguments and options
  const char* examples = nullptr;       // indented lines
  const char* environment = "";         // indented lines; ZET_HOME and the colour variables are added
  const char* exit_statuses = nullptr;  // indented lines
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
