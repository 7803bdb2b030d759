#include "lumo/cli/manual.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/util/display.hpp"
#include "common/util/words.hpp"
#include "common/text/utf8.hpp"

namespace lumo {
namespace {

// One entry of an arguments, environment or exit-status text: the term, the
// lines of its description (none for a line without a description), and
// the column the description starts at, counted from the term.
struct Item {
  std::string term;
  std::vector<std::string> lines;
  std::size_t column = 0;
};

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The lines of a help text that hold more than spaces, as they stand.
std::vector<std::string_view> lines_of(const char* text) {
  std::vector<std::string_view> lines;
  std::string_view rest = text != nullptr ? text : "";
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (!trimmed(line).empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

// The entries of a two-column help text (see CommandHelp): a line indented
// as the first one starts an entry, a line indented further continues it.
std::vector<Item> items_of(const char* text) {
  std::vector<Item> items;
  std::size_t entry_indent = 0;
  for (const std::string_view line : lines_of(text)) {
    const std::size_t indent = line.find_first_not_of(' ');
    const std::string_view body = trimmed(line);
    if (items.empty()) {
      entry_indent = indent;
    } else if (indent > entry_indent) {
      items.back().lines.emplace_back(body);
      continue;
    }
    const auto gap = body.find("  ");
    Item item{std::string(body.substr(0, gap)), {}};
    if (gap != std::string_view::npos) {
      item.column = body.find_first_not_of(' ', gap);
      item.lines.emplace_back(body.substr(item.column));
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::string bold(std::string_view text) { return "\\fB" + roff_chars(text) + "\\fR"; }

// The description as a sentence: a capital first letter and a full stop.
std::string sentence(std::string_view text) {
  std::string line(text);
  if (!line.empty() && line[0] >= 'a' && line[0] <= 'z') line[0] = static_cast<char>(line[0] - 'a' + 'A');
  if (!line.ends_with('.')) line += '.';
  return roff_line(line) + "\n";
}

// How a list shows its terms: bold, or in the fonts of a synopsis.
using TermFont = std::string (*)(std::string_view);

// The items as tagged paragraphs without space between them, indented under
// a heading of the entry; the descriptions start at the column the help
// text gives them.
void add_items(std::string& page, std::string_view heading, const std::vector<Item>& items, TermFont font) {
  if (items.empty()) return;
  std::size_t column = 0;
  for (const Item& item : items) column = std::max(column, item.column);
  page += ".PP\n" + roff_line(heading) + "\n.RS\n.PD 0\n";
  for (const Item& item : items) {
    if (item.lines.empty()) {
      page += ".PP\n" + roff_line(item.term) + "\n";
      continue;
    }
    page += ".TP " + std::to_string(column) + "n\n" + font(item.term) + "\n";
    for (const std::string& line : item.lines) page += roff_line(line) + "\n";
  }
  page += ".PD\n.RE\n";
}

void add_examples(std::string& page, const char* examples) {
  const auto lines = lines_of(examples);
  if (lines.empty()) return;
  page += ".PP\nExamples:\n.RS\n.nf\n";
  for (const std::string_view line : lines) page += roff_line(trimmed(line)) + "\n";
  page += ".fi\n.RE\n";
}

// The usage forms after "lumo ". A line of the usage that starts with "lumo"
// is a further form, put on a line of its own; any other line continues the
// form before it and is filled onto it.
void add_usage(std::string& page, const HelpEntry& entry) {
  if (entry.help.usage == nullptr) {
    page += roff_synopsis("lumo " + std::string(entry.name) + " ...") + "\n";
    return;
  }
  bool first = true;
  for (const std::string_view line : lines_of(entry.help.usage)) {
    const std::string_view form = trimmed(line);
    if (first) {
      page += roff_synopsis("lumo " + std::string(form)) + "\n";
      first = false;
    } else {
      page += (form.starts_with("lumo ") ? ".br\n" : "") + roff_synopsis(form) + "\n";
    }
  }
}

void add_command(std::string& page, const HelpEntry& entry) {
  page += ".SS " + roff_chars(entry.name) + "\n";
  add_usage(page, entry);
  page += ".PP\n" + sentence(entry.help.purpose);
  add_items(page, "Arguments:", items_of(entry.help.arguments), roff_synopsis);
  add_examples(page, entry.help.examples);
  add_items(page, "Exit status:", items_of(entry.help.exit_statuses), bold);
}

std::string json_sentence(std::span<const HelpEntry> entries) {
  const auto names = names_taking(entries, "--json");
  if (names.empty()) return "No command takes " + bold("--json") + ".\n";
  std::vector<std::string> bolded;
  for (const std::string_view name : names) bolded.push_back(bold(name));
  const std::vector<std::string_view> words(bolded.begin(), bolded.end());
  return words::listed(words) + (names.size() == 1 ? " takes " : " take ") + bold("--json") + " to print " +
         (names.size() == 1 ? "its" : "their") + " outcome as JSON;\nthe other commands do not.\n";
}

// A variable the entries' help names, and what it means to each command,
// commands of the same meaning together.
struct Variable {
  std::string name;
  std::vector<std::pair<std::string, std::vector<std::string_view>>> meanings;  // description, commands
};

std::vector<Variable> variables_of(std::span<const HelpEntry> entries) {
  std::vector<Variable> variables;
  for (const HelpEntry& entry : entries) {
    for (const Item& item : items_of(entry.help.environment)) {
      std::string meaning;
      for (const std::string& line : item.lines) meaning += (meaning.empty() ? "" : " ") + line;
      std::string_view names = item.term;
      while (!names.empty()) {
        const auto comma = names.find(',');
        const std::string name(trimmed(names.substr(0, comma)));
        names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
        auto variable = std::ranges::find(variables, name, &Variable::name);
        if (variable == variables.end()) variable = variables.insert(variables.end(), Variable{name, {}});
        auto same = std::ranges::find(variable->meanings, meaning, [](const auto& m) { return m.first; });
        if (same == variable->meanings.end()) same = variable->meanings.insert(same, {meaning, {}});
        same->second.push_back(entry.name);
      }
    }
  }
  return variables;
}

void add_environment(std::string& page, std::span<const HelpEntry> entries,
                     const platform::DataHomeRule& home_rule) {
  page +=
      ".SH ENVIRONMENT\n"
      ".TP\n"
      ".B ZET_HOME\n"
      "The zet home, where the perches and their messages are.\n"
      "When unset or empty: " +
      bold(home_rule.preferred_shown) + " when " + bold(home_rule.preferred) +
      (home_rule.preferred_must_start_with_slash ? " is an absolute path" : " is set and not empty") +
      ",\nelse " + bold(home_rule.fallback_shown) +
      ".\n"
      "A value that is not valid UTF\\-8 is an error.\n";
  for (const Variable& variable : variables_of(entries)) {
    page += ".TP\n" + bold(variable.name) + "\n";
    bool first = true;
    for (const auto& [meaning, names] : variable.meanings) {
      std::vector<std::string> bolded;
      for (const std::string_view name : names) bolded.push_back(bold(name));
      const std::vector<std::string_view> words(bolded.begin(), bolded.end());
      page += (first ? "" : ".br\n") + words::listed(words) + ": " + roff_chars(meaning) + "\n";
      first = false;
    }
  }
  page +=
      ".TP\n"
      "\\fBNO_COLOR\\fR, \\fBCLICOLOR_FORCE\\fR, \\fBTERM\\fR\n"
      "With \\fB\\-\\-color=auto\\fR (the default), colour is used on a terminal when\n"
      "\\fBNO_COLOR\\fR is unset or empty and \\fBTERM\\fR is not \\fBdumb\\fR;\n"
      "\\fBCLICOLOR_FORCE\\fR set to anything but empty or 0 forces it.\n";
}

constexpr const char* kFiles =
    ".SH FILES\n"
    ".TP\n"
    ".I $ZET_HOME/lumery/\n"
    "The perches, a directory each, and the registry \\fI.registry\\fR.\n"
    ".TP\n"
    ".I $ZET_HOME/lumery/ID/\n"
    "A perch: its record \\fIinfo.json\\fR, \\fIready\\fR while its agent has joined,\n"
    "and its messages in the SQLite file \\fIspool.db\\fR.\n"
    ".TP\n"
    ".I $ZET_HOME/lumery/PARENT/nested/ID/\n"
    "An avel or worker perch, under its parent.\n"
    ".TP\n"
    "\\fI~/.claude/settings.json\\fR, \\fI.claude/settings.json\\fR, \\fI.claude/settings.local.json\\fR\n"
    "The settings files of the host that \\fBlumo hook install\\fR and \\fBuninstall\\fR change.\n";

constexpr const char* kExitStatus =
    ".SH EXIT STATUS\n"
    ".TP\n"
    ".B 0\n"
    "Success.\n"
    ".TP\n"
    ".B 1\n"
    "The command failed, or found no answer to what it was asked;\n"
    "each command's entry under \\fBCOMMANDS\\fR says when.\n"
    "An error's message is on standard error after \"lumo: \".\n"
    ".TP\n"
    ".B 2\n"
    "A usage error: an unknown command or option, or missing or bad arguments.\n";

constexpr const char* kSeeAlso =
    ".SH SEE ALSO\n"
    "\\fBlumo help\\fR \\fICOMMAND\\fR;\n"
    "the README and the other documents installed with lumo, in \\fIshare/doc/lumo\\fR.\n";

}  // namespace

std::string roff_chars(std::string_view text) {
  const std::string safe = escape_for_terminal(text);
  std::string_view rest = safe;
  std::string out;
  out.reserve(rest.size());
  while (!rest.empty()) {
    const auto c = utf8::first_code_point(rest);
    // escape_for_terminal leaves no stray byte; one would pass as the character of its value
    const char32_t v = c ? c->value : static_cast<unsigned char>(rest[0]);
    if (v == '\\') {
      out += "\\e";
    } else if (v == '-') {
      out += "\\-";
    } else if (v < 0x80) {
      out += static_cast<char>(v);
    } else {
      char name[16];
      std::snprintf(name, sizeof name, "\\[u%04X]", static_cast<unsigned>(v));
      out += name;
    }
    rest.remove_prefix(c ? c->length : 1);
  }
  return out;
}

std::string roff_line(std::string_view text) {
  const bool request_like = text.starts_with('.') || text.starts_with('\'');
  return (request_like ? "\\&" : "") + roff_chars(text);
}

std::string roff_synopsis(std::string_view text) {
  constexpr std::string_view kSeparators = " []()|,=";
  std::string out;
  while (!text.empty()) {
    const auto end = std::min(text.find_first_of(kSeparators), text.size());
    if (end == 0) {
      out += roff_chars(text.substr(0, 1));
      text.remove_prefix(1);
      continue;
    }
    std::string_view word = text.substr(0, end);
    text.remove_prefix(end);
    const bool dots = word.ends_with("...");
    if (dots) word.remove_suffix(3);
    if (word.empty()) {
      out += "...";
      continue;
    }
    const bool placeholder = word[0] >= 'A' && word[0] <= 'Z' &&
                             std::ranges::none_of(word, [](char c) { return c >= 'a' && c <= 'z'; });
    out += (placeholder ? "\\fI" : "\\fB") + roff_chars(word) + "\\fR" + (dots ? "..." : "");
  }
  return out;
}

std::string manual_page(std::span<const HelpEntry> entries, const platform::DataHomeRule& home_rule) {
  std::string page =
      ".\\\" The manual page of lumo, written by \"lumo help \\-\\-man\" from its command table.\n"
      ".\\\" Change the help texts of the table and write the page again; do not edit it.\n"
      ".TH LUMO 1 \"\" \"lumo " LUMO_VERSION "\" \"User Commands\"\n"
      // no hyphenation and a ragged right edge: options and paths stay whole
      ".nh\n"
      ".ad l\n"
      ".SH NAME\n"
      "lumo \\- " +
      roff_chars(kProgramPurpose) +
      "\n"
      ".SH SYNOPSIS\n" +
      roff_synopsis("lumo " + std::string(kProgramUsage)) + "\n";
  for (const HelpEntry& entry : entries) {  // the forms of help and version join the top-level one
    if (entry.name != "help" && entry.name != "version") continue;
    page += ".br\n";
    add_usage(page, entry);
  }
  page +=
      ".SH DESCRIPTION\n"
      ".B lumo\n"
      "lets several AI coding agents on one machine find, message and manage each other.\n"
      "Each agent occupies a perch in the zet home;\n"
      "messages reach a running agent directly over loopback, or wait in the perch's spool.\n"
      ".PP\n" +
      json_sentence(entries) +
      ".PP\n"
      "\\fBlumo help\\fR \\fICOMMAND\\fR (or \\fBlumo\\fR \\fICOMMAND\\fR \\fB\\-\\-help\\fR)\n"
      "shows a command's entry below at the terminal, with the environment variables it reads.\n"
      ".SH COMMANDS\n";
  for (const HelpEntry& entry : entries) add_command(page, entry);
  add_environment(page, entries, home_rule);
  page += kFiles;
  page += kExitStatus;
  page += kSeeAlso;
  return page;
}

}  // namespace lumo
