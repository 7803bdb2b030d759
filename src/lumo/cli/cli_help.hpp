#pragma once

// The words `lumo` shows about itself: the short usage, each command's help,
// and the nearest known word for a mistyped one. The texts live in the
// command table's rows; this module only lays them out.

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/env.hpp"

namespace lumo {

// A command's help. A row may give only the purpose; the missing sections
// are then left out (the usage line becomes "lumo NAME ...").
//
// The sections other than the purpose and usage are indented lines. In the
// arguments, environment and exit statuses, a line indented by two spaces
// starts an entry: its term ("--from ID", "LUMO", "1"), two or more spaces,
// then its description; a line indented further continues the description.
// The manual page reads the sections in that shape.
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
  const char* usage = nullptr;          // after "lumo "; further forms on lines of their own
  const char* arguments = nullptr;      // indented lines: arguments and options
  const char* examples = nullptr;       // indented lines
  const char* environment = "";         // indented lines; ZET_HOME and the colour variables are added
  const char* exit_statuses = nullptr;  // indented lines
};

// A word `lumo help` lists: a row of the command table, or `help` and
// `version`, which the command line answers itself. `options` are the long
// options the word takes ("--json", ...), as its definition adds them.
struct HelpEntry {
  std::string_view name;
  CommandHelp help;
  std::vector<std::string> options = {};
};

// The one-line summary of the program, after "lumo: " and in the manual's NAME.
inline constexpr std::string_view kProgramPurpose =
    "find, message and manage the coding agents on this machine";

// The top-level usage after "lumo ".
inline constexpr std::string_view kProgramUsage = "[--color=auto|always|never] COMMAND [ARGS...]";

// The entries of `help` and `version`, which have no row of their own.
HelpEntry help_word_entry();
HelpEntry version_word_entry();

// The names of the entries that take `option`, in the entries' order.
std::vector<std::string_view> names_taking(std::span<const HelpEntry> entries, std::string_view option);


void print_usage(std::ostream& out, std::span<const HelpEntry> entries);

// The help of one command. Its environment section ends with ZET_HOME, whose
// default is named by `home_rule` (this system's, unless a test asks for
// another's), and the colour variables.
void print_command_help(std::ostream& out, std::string_view name, const CommandHelp& help,
                        const platform::DataHomeRule& home_rule = platform::data_home_rule());

// The candidate closest to `word` when it is close enough to be a likely
// typing slip (a few letters apart, or a prefix of it).
std::optional<std::string_view> closest_word(std::string_view word, std::span<const std::string_view> candidates);

}  // namespace lumo
