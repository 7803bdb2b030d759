#include "lumo/cli/cli_help.hpp"

#include <algorithm>
#include <vector>

namespace lumo {
namespace {

std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

void section(std::ostream& out, const char* title, const char* body) {
  if (body == nullptr || *body == '\0') return;
  out << "\n" << title << ":\n" << body;
}

}  // namespace

void print_usage(std::ostream& out, std::span<const CommandName> commands) {
  out << "lumo: find, message and manage the coding agents on this machine\n\n"
         "Usage: lumo [--color=auto|always|never] COMMAND [ARGS...]\n\nCommands:\n";
  std::size_t width = 0;
  for (const CommandName& command : commands) width = std::max(width, command.name.size());
  for (const CommandName& command : commands) {
    out << "  " << command.name << std::string(width - command.name.size() + 2, ' ') << command.purpose << "\n";
  }
  out << "\nRun \"lumo help COMMAND\" for a command's arguments and examples, \"lumo --version\" for the\n"
         "version. send, list, stop, doctor, inbox, ring and whoami take --json for their outcome as JSON.\n";
}

void print_command_help(std::ostream& out, std::string_view name, const CommandHelp& help) {
  out << "lumo " << name << ": " << help.purpose << "\n\nUsage: lumo ";
  if (help.usage != nullptr) {
    out << help.usage << "\n";
  } else {
    out << name << " ...\n";
  }
  section(out, "Arguments", help.arguments);
  section(out, "Examples", help.examples);
  out << "\nEnvironment:\n" << (help.environment != nullptr ? help.environment : "")
      << "  ZET_HOME   the zet home; when unset or empty, $XDG_DATA_HOME/zet, else ~/.local/share/zet\n"
         "  NO_COLOR, CLICOLOR_FORCE, TERM   whether --color=auto colours a terminal\n";
  section(out, "Exit status", help.exit_statuses);
}

std::optional<std::string_view> closest_word(std::string_view word, std::span<const std::string_view> candidates) {
  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  for (const std::string_view candidate : candidates) {
    const std::size_t distance =
        word.size() >= 2 && candidate.starts_with(word) ? 1 : edit_distance(word, candidate);
    if (!best || distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  const std::size_t allowed = word.size() <= 3 ? 1 : 2;
  return best && best_distance <= allowed ? best : std::nullopt;
}

}  // namespace lumo
