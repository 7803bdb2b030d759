/*
 * Lays out the help a user reads and guesses the word behind a mistyped one. The print functions
 * write straight to the caller's stream from the entries handed to them, while the entries for
 * help and version are built here from literals. The summary asks names_taking which words accept
 * --json, and closest_word ranks its candidates with edit_distance.
 */
#include "lumo/cli/cli_help.hpp"

#include <algorithm>
#include <vector>

#include "common/util/words.hpp"

namespace lumo {
namespace {

// Levenshtein distance in a single row: before pass i, row[j] is the cost of turning the first i -
// 1 letters of a into the first j of b. Swapped neighbours cost two, so "sned" is 2 from "send".
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is the next column's diagonal, so it is saved before being overwritten.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The body brings its own final line feed; for a null or empty one not even the title is printed.
void section(std::ostream& out, const char* title, const char* body) {
  if (body == nullptr || *body == '\0') return;
  out << "\n" << title << ":\n" << body;
}

}  // namespace

HelpEntry help_word_entry() {
  return {"help",
          {"show the help of a command, or the whole manual page",
           "help [--man | COMMAND]",
           "  COMMAND   the command whose arguments, examples and exit statuses to show\n"
           "  --man     print the manual page of every command in roff, the form man(1) reads\n",
           "  lumo help\n"
           "  lumo help send\n"
           "  lumo help --man | man -l -\n",
           "",
           "  0  the help was shown\n  2  usage error: no such command\n"},
          {"--man"}};
}

HelpEntry version_word_entry() {
  return {"version",
          {"show the version",
           "version\n"
           "       lumo (--version | -V)",
           "  (no arguments)\n",
           "  lumo --version\n",
           "",
           "  0  the version was shown\n"}};
}

std::vector<std::string_view> names_taking(std::span<const HelpEntry> entries, std::string_view option) {
  std::vector<std::string_view> names;
  for (const HelpEntry& entry : entries) {
    if (std::ranges::find(entry.options, option) != entry.options.end()) names.push_back(entry.name);
  }
  return names;
}

void print_usage(std::ostream& out, std::span<const HelpEntry> entries) {
  out << "lumo: " << kProgramPurpose << "\n\nUsage: lumo " << kProgramUsage << "\n\nCommands:\n";
  std::size_t width = 0;
  for (const HelpEntry& entry : entries) width = std::max(width, entry.name.size());
  for (const HelpEntry& entry : entries) {
    // width is the longest name, so the subtraction cannot wrap: with a longest of 7, "help" gets
    // 7 - 4 + 2 = 5 spaces.
    out << "  " << entry.name << std::string(width - entry.name.size() + 2, ' ') << entry.help.purpose
        << "\n";
  }
  out << "\nRun \"lumo help COMMAND\" for a command's arguments and examples, \"lumo help --man\" for\n"
         "the manual page of them all, \"lumo --version\" for the version.\n";
  const auto json = names_taking(entries, "--json");
  if (!json.empty()) {
    out << words::listed(json) << (json.size() == 1 ? " takes" : " take") << " --json for the outcome as JSON.\n";
  }
}

void print_command_help(std::ostream& out, std::string_view name, const CommandHelp& help,
                        const platform::DataHomeRule& home_rule) {
  out << "lumo " << name << ": " << help.purpose << "\n\nUsage: lumo ";
  if (help.usage != nullptr) {
    out << help.usage << "\n";
  } else {
    out << name << " ...\n";
  }
  section(out, "Arguments", help.arguments);
  section(out, "Examples", help.examples);
  out << "\nEnvironment:\n"
      << (help.environment != nullptr ? help.environment : "")
      << "  ZET_HOME   the zet home; when unset or empty, " << home_rule.preferred_shown << ", else "
      << home_rule.fallback_shown << "\n"
      << "  NO_COLOR, CLICOLOR_FORCE, TERM   whether --color=auto colours a terminal\n";
  section(out, "Exit status", help.exit_statuses);
}

std::optional<std::string_view> closest_word(std::string_view word, std::span<const std::string_view> candidates) {
  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  for (const std::string_view candidate : candidates) {
    // A prefix of two or more letters counts as one edit however long the candidate is: "in"
    // scores 1 against "inbox", not 3.
    const std::size_t distance =
        word.size() >= 2 && candidate.starts_with(word) ? 1 : edit_distance(word, candidate);
    // Strictly less keeps the earlier candidate on a tie, so the candidates' order matters.
    if (!best || distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  // Up to three letters allow one edit, longer words two: "ls" is 2 from "list" and gets no
  // suggestion.
  const std::size_t allowed = word.size() <= 3 ? 1 : 2;
  return best && best_distance <= allowed ? best : std::nullopt;
}

}  // namespace lumo
