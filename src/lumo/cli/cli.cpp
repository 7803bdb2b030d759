/*
 * Turns a command line into one exit status: run_cli takes the colour option out of the arguments,
 * run_words answers help and version requests itself, and run_command parses the rest for one
 * entry of the command table and runs its handler. A command's define step adds its options to a
 * parser and returns the handler, which runs after a successful parse and while that parser still
 * exists. The same define step, run on a scratch parser, yields the option names for help,
 * completion and spelling suggestions. The helpers in the cli namespace serve the handlers: they
 * settle the perch id, read a body, parse numbers and times, and report errors. Output goes
 * through the Streams passed along, and run_cli checks at the end that standard output took it.
 */
#include "lumo/cli/cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>

#include "common/lumery.hpp"
#include "common/message.hpp"
#include "common/perch.hpp"
#include "common/platform/env.hpp"
#include "common/platform/spawn.hpp"
#include "common/platform/program_path.hpp"
#include "common/platform/terminal.hpp"
#include "common/util/display.hpp"
#include "common/util/words.hpp"
#include "common/text/utf8.hpp"
#include "lumo/cli/cli_command.hpp"
#include "lumo/cli/cli_help.hpp"
#include "lumo/cli/completion.hpp"
#include "lumo/cli/manual.hpp"

namespace lumo {

namespace cli {

// A fatal error is printed without the "lumo: " prefix; the exit status is the same for both
// kinds.
int report_error(const Streams& io, const Error& error) {
  io.err << (error.fatal ? "" : "lumo: ") << escape_for_terminal(error.message) << "\n";
  return kExitFailure;
}

// Returns the usage status so that a caller can print and return in one statement.
int usage_error(const Streams& io, std::string_view text) {
  io.err << "lumo: " << escape_for_terminal(text) << "\n";
  return kExitUsage;
}

Result<Home> command_home() { return enter_home(); }

// Unset and empty both count as no variable. A text that breaks the id rule is still returned,
// with `problem` set, so that each caller decides whether to refuse it.
std::optional<LumoVariable> lumo_variable() {
  auto text = platform::env_var("LUMO");
  if (!text || text->empty()) return std::nullopt;
  auto checked = check_perch_id(*text);
  return LumoVariable{std::move(*text), checked ? std::nullopt : std::optional(checked.error().message)};
}

// Call this only when `problem` is set: it is dereferenced unchecked.
int bad_lumo_variable(const Streams& io, const LumoVariable& lumo) {
  return usage_error(io, "$LUMO (" + quoted_for_terminal(lumo.text) + ") is not a perch id: " + *lumo.problem);
}

// The returned function keeps a reference to `io`, so it must not be called after that Streams
// object is gone. It flushes so that a notice does not sit in a buffer while the command goes on.
std::function<void(const std::string&)> refusal_notice(const Streams& io) {
  return [&io](const std::string& text) {
    io.err << "lumo: " << escape_for_terminal(text) << "\n";
    io.err.flush();
  };
}

// An id given on the command line wins, and $LUMO is then not even read, so a malformed variable
// does no harm. An empty result means the usage error is already printed; the caller has only to
// return the usage status. `cmd` must have defined "id", since CLI11's count throws for an option
// it does not know.
std::optional<std::string> chosen_perch_id(const Streams& io, CLI::App& cmd, const std::string& given) {
  // A perch that earlier builds let in under an id the rule now refuses can
  // still be read and left (`is_earlier_perch_id`).
  if (cmd.count("id") > 0) {
    if (const auto checked = check_perch_id(given); !checked && !is_earlier_perch_id(given)) {
      usage_error(io, quoted_for_terminal(given) + " is not a perch id: " + checked.error().message);
      return std::nullopt;
    }
    return given;
  }
  const auto lumo = lumo_variable();
  if (!lumo) {
    usage_error(io, cmd.get_name() + " needs a perch id, or $LUMO set to one");
    return std::nullopt;
  }
  if (lumo->problem && !is_earlier_perch_id(lumo->text)) {
    bad_lumo_variable(io, *lumo);
    return std::nullopt;
  }
  return lumo->text;
}

// Stricter than chosen_perch_id: an id that only is_earlier_perch_id would let through is refused
// here, from the option and from $LUMO alike. `option` is both the name looked up in `cmd` and the
// text shown in messages. An empty result again means the error is printed.
std::optional<std::string> acting_perch_id(const Streams& io, CLI::App& cmd, const char* option, const std::string& given) {
  if (cmd.count(option) > 0) {
    if (const auto checked = check_perch_id(given); !checked) {
      usage_error(io, std::string(option) + " " + quoted_for_terminal(given) + " is not a perch id: " +
                          checked.error().message);
      return std::nullopt;
    }
    return given;
  }
  const auto lumo = lumo_variable();
  if (!lumo) {
    usage_error(io, cmd.get_name() + " needs the perch it acts for: " + option + " ID, or $LUMO set to one");
    return std::nullopt;
  }
  if (lumo->problem) {
    bad_lumo_variable(io, *lumo);
    return std::nullopt;
  }
  return lumo->text;
}


// Stops reading soon after the limit is passed, so endless input cannot fill memory. The result
// may exceed kMaxBodyBytes by up to one chunk; a longer text tells the caller that the body is too
// large, and it may then be incomplete.
std::string read_message_body(std::istream& in) {
  std::string text;
  char chunk[1 << 16];
  // The byte count decides, not the stream's state: the last, short read sets the fail bit and yet
  // delivers bytes, which a test of the stream would drop.
  while (text.size() <= kMaxBodyBytes && (in.read(chunk, sizeof chunk), in.gcount() > 0)) {
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

namespace {

// False for an empty text, and for signs and spaces. decimal_at_most relies on this check having
// passed, as it subtracts '0' from each character unchecked.
bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The number written in decimal digits; none when it is above `most`.
std::optional<std::uint64_t> decimal_at_most(std::string_view digits, std::uint64_t most) {
  std::uint64_t value = 0;
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap round. With `most` 4294967295 and
    // 429496729 read so far, a digit 5 gives the bound 429496729 and passes, while a digit 6 gives
    // 429496728 and is refused. `most` must be at least 9, or the subtraction itself could wrap.
    if (value > (most - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// Digits are required on both sides of a dot, so ".5" and "5." are refused, as is any sign or
// exponent.
Result<std::chrono::milliseconds> parse_seconds(std::string_view option, std::string_view text) {
  const auto dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (!all_digits(whole) || (dot != std::string_view::npos && !all_digits(fraction))) {
    return fail(std::string(option) +
                " takes a number of seconds in decimal digits, such as 30 or 0.5, not " +
                quoted_for_terminal(text));
  }
  const auto seconds = decimal_at_most(whole, kMaxWaitSeconds);
  // At exactly the limit a fraction of zeros is still allowed; any other digit in it would go
  // past.
  const bool beyond =
      !seconds || (*seconds == kMaxWaitSeconds && fraction.find_first_not_of('0') != std::string_view::npos);
  if (beyond) {
    return fail(std::string(option) + " takes at most " + std::to_string(kMaxWaitSeconds) +
                " seconds (a year), not " + quoted_for_terminal(text));
  }
  std::int64_t millis = 0;
  // Takes exactly three fraction digits, a missing one counting as 0 and later ones cut off, not
  // rounded: "5" becomes 500, "2345" becomes 234, and "0009" becomes 0.
  for (std::size_t i = 0; i < 3; ++i) millis = millis * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(*seconds) * 1000 + millis);
}

Result<std::chrono::seconds> parse_duration(std::string_view option, std::string_view text) {
  const auto refused = [&] {
    return fail(std::string(option) + " takes a lifetime such as 90 (seconds), 45s, 30m, 2h or 7d, of at most ten "
                "years, not " + quoted_for_terminal(text));
  };
  std::int64_t unit = 1;
  std::string_view digits = text;
  if (!digits.empty()) {
    // Zero marks a last character that is no unit letter: it then stays among the digits and the
    // unit goes back to seconds. So "2h" leaves "2" with 3600, "90" stays whole with 1, and "5x"
    // keeps its x and fails the digit check, as does a bare "h", which leaves nothing.
    switch (digits.back()) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      default: unit = 0; break;
    }
    if (unit != 0) digits.remove_suffix(1);
    unit = unit == 0 ? 1 : unit;
  }
  if (!all_digits(digits)) return refused();
  const auto count = decimal_at_most(digits, static_cast<std::uint64_t>(kMaxTtlSeconds));
  // Dividing the limit by the unit, instead of multiplying the count, keeps the product below from
  // overflowing. A lifetime of zero is refused too.
  if (!count || *count == 0 || static_cast<std::int64_t>(*count) > kMaxTtlSeconds / unit) return refused();
  return std::chrono::seconds(static_cast<std::int64_t>(*count) * unit);
}

// Checks form and range only: 0 passes, and nothing asks whether such a process exists.
Result<std::uint32_t> parse_process_id(std::string_view option, std::string_view text) {
  if (!all_digits(text)) {
    return fail(std::string(option) + " takes a process id in decimal digits, not " +
                quoted_for_terminal(text));
  }
  // The bound makes the narrowing cast below lossless.
  const auto pid = decimal_at_most(text, UINT32_MAX);
  if (!pid)
    return fail(std::string(option) + " takes a process id of at most 4294967295, not " +
                quoted_for_terminal(text));
  return static_cast<std::uint32_t>(*pid);
}

}  // namespace cli

namespace {

using cli::Command;
using cli::Handler;
using cli::report_error;
using cli::Streams;
using cli::Table;
using cli::usage_error;

std::string in_quotes(std::string_view text) { return quoted_for_terminal(text); }

// The pointer is into `table` and lasts as long as its entries do; null when no name matches
// exactly.
const Command* find_command(const Table& table, std::string_view name) {
  for (const Command& command : table) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

// The long option names a command accepts, "--json" and so on.
std::vector<std::string> option_names(const Command& command) {
  // A scratch parser: define runs just to register the options, and the handler it returns is
  // dropped, since it may refer to this parser. Every call runs define again, so define must do no
  // work of the command itself.
  CLI::App app;
  (void)command.define(app);
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
  // CLI11 gives a new parser its own --help; it is not one of the command's options.
  std::erase(names, "--help");
  return names;
}

}  // namespace

namespace cli {

// On success this does not return, as the other program takes this process's place; any return is
// a failure already reported.
int run_program_beside(const Streams& io, const ProgramBeside& program, const std::vector<std::string>& arguments) {
  const auto self = platform::running_program_path();
  // The running program's extension is carried over, so a program ending in ".exe" looks for a
  // neighbour ending in ".exe".
  const auto path = self ? std::optional(self->parent_path() /
                                         fs::to_path(std::string(program.name) + fs::path_text(self->extension())))
                         : std::nullopt;
  if (!path || fs::kind(*path) != fs::Kind::File) {
    return report_error(io, Error{"this needs " + std::string(program.name) + ", " + std::string(program.role) +
                                  ", beside lumo (" +
                                  (path ? fs::path_text(*path) : std::string("lumo's own path is unknown")) +
                                  "); this build or installation does not have it"});
  }
  // Text still in these buffers would be lost when the process is replaced.
  io.out.flush();
  io.err.flush();
  const std::string why = platform::replace_process(*path, arguments);
  return report_error(io, Error{"cannot start " + fs::path_text(*path) + ": " + why});
}

// The table comes as a function called when the handler runs, so this command may itself be an
// entry of the table it lists.
Command completion_command(std::function<const Table&()> table) {
  return {"completion",
          {"print the shell completion script for bash, zsh or fish",
           "completion (bash | zsh | fish)",
           "  bash, zsh, fish   the shell\n",
           "  lumo completion bash > ~/.local/share/bash-completion/completions/lumo\n"
           "  lumo completion fish > ~/.config/fish/completions/lumo.fish\n",
           "",
           "  0  the script was printed\n  2  usage error: no shell, or one not listed\n"},
          [table](CLI::App& cmd) -> Handler {
            // The parser writes into this string after define has returned, so the handler shares
            // ownership of it. `cmd` is held by reference only: the handler must run while the
            // parser exists.
            auto shell = std::make_shared<std::string>();
            cmd.add_option("shell", *shell);
            return [table, shell, &cmd](const Streams& io) {
              std::vector<CompletedCommand> commands;
              for (const Command& command : table()) commands.push_back({command.name, option_names(command)});
              if (cmd.count("shell") == 0) return usage_error(io, "completion needs a shell: bash, zsh or fish");
              auto script = completion_script(*shell, commands);
              if (!script) {
                return usage_error(io, "no completion for " + in_quotes(*shell) + "; choose bash, zsh or fish");
              }
              io.out << *script;
              return kExitOk;
            };
          }};
}

}  // namespace cli

namespace {

// --- parsing -------------------------------------------------------------------

std::vector<std::string_view> command_words(const Table& table) {
  // run_words handles these two itself, so they are added here for the spelling suggestions.
  std::vector<std::string_view> words{"help", "version"};
  for (const Command& command : table) words.emplace_back(command.name);
  return words;
}

// Every word `lumo help` lists, with its help and the long options it takes.
std::vector<HelpEntry> help_entries(const Table& table) {
  std::vector<HelpEntry> entries;
  for (const Command& command : table) {
    entries.push_back({command.name, command.help, option_names(command)});
  }
  entries.push_back(help_word_entry());
  entries.push_back(version_word_entry());
  return entries;
}

void print_usage(const Table& table, std::ostream& out) { print_usage(out, help_entries(table)); }

// The text comes back unchanged when no known word is close enough.
std::string with_suggestion(std::string text, std::string_view word, std::span<const std::string_view> known) {
  if (auto near = closest_word(word, known)) text += " (did you mean \"" + std::string(*near) + "\"?)";
  return text;
}

int unknown_command(const Table& table, const Streams& io, std::string_view word) {
  const auto known = command_words(table);
  const bool option = word.starts_with('-');
  std::string text = std::string(option ? "unknown option " : "unknown command ") + in_quotes(word);
  if (option) {
    static constexpr std::string_view kTopOptions[] = {"--help", "--version", "--color"};
    text = with_suggestion(text, word, kTopOptions);
  } else {
    text = with_suggestion(text, word, known);
  }
  return usage_error(io, text + "; run \"lumo help\" for the commands");
}

// The parser's own complaint as a sentence of this program.
std::string parse_error_text(const Command& command, const CLI::ParseError& error) {
  // CLI11 puts the option's name before a colon in many messages; without a colon the subject is
  // the whole message.
  const std::string what = error.what();
  const std::string subject = what.substr(0, what.find(':'));
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr && subject.starts_with("--")) {
    return command.name + std::string(" option ") + subject + " needs a value";
  }
  if (what.find("does not take") != std::string::npos || dynamic_cast<const CLI::ConversionError*>(&error)) {
    return command.name + std::string(" option ") + subject + " takes no value";
  }
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
    if (what.starts_with("A subcommand")) return command.name + std::string(" needs a subcommand; run \"lumo help ") + command.name + "\"";
    // The message here reads like "id is required", so cutting at the first space leaves the name.
    return command.name + std::string(" needs ") + subject.substr(0, subject.find(' ')) + "; run \"lumo help " + command.name + "\"";
  }
  return command.name + std::string(": ") + what;
}

std::string extra_argument_text(const Command& command, const std::string& extra) {
  if (!extra.starts_with('-')) {
    return command.name + std::string(" does not take the argument ") + in_quotes(extra) +
           "; run \"lumo help " + command.name + "\"";
  }
  const std::vector<std::string> names = option_names(command);
  const std::vector<std::string_view> known(names.begin(), names.end());
  // Drops an attached value, so "--jsn=1" is compared and reported as "--jsn".
  const std::string name = extra.substr(0, extra.find('='));
  return with_suggestion(command.name + std::string(" has no option ") + in_quotes(name), name, known);
}

// Looked at before parsing, so help is given even when the rest of the line is wrong. Words after
// "--" are plain arguments and do not count.
bool asks_for_help(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") return false;
    if (arg == "-h" || arg == "--help") return true;
  }
  return false;
}

int run_command(const Command& command, std::vector<std::string> args, const Streams& io) {
  if (asks_for_help(args)) {
    print_command_help(io.out, command.name, command.help);
    return kExitOk;
  }
  CLI::App app{command.help.purpose, std::string("lumo ") + command.name};
  // Without arguments this removes CLI11's own help flag; asks_for_help has dealt with help
  // already.
  app.set_help_flag();
  // Unknown words are collected instead of thrown as an error, so that extra_argument_text can
  // word the complaint and suggest a name.
  app.allow_extras();
  const Handler handler = command.define_for_line ? command.define_for_line(app, args) : command.define(app);
  // CLI11's parse of a vector takes its arguments from the back, so they must be reversed. This
  // comes after define_for_line, which gets them in the order typed.
  std::reverse(args.begin(), args.end());
  try {
    app.parse(args);
  } catch (const CLI::ParseError& error) {
    return usage_error(io, parse_error_text(command, error));
  }
  auto extras = app.remaining();
  std::erase(extras, "--");  // the parser keeps the end-of-options marker among the extras
  if (!extras.empty()) return usage_error(io, extra_argument_text(command, extras.front()));
  // Must run before `app` goes out of scope, because handlers may refer to it.
  return handler(io);
}

enum class ColourMode { Auto, Always, Never };

// Takes every --color option out of `args` (up to a "--"); the last one counts.
Result<ColourMode> take_colour_mode(std::vector<std::string>& args) {
  ColourMode mode = ColourMode::Auto;
  // The index moves only past arguments that stay: after an erase the next one has slid into
  // place. From "--color never list" two are erased at 0, and "list" is looked at there next.
  for (std::size_t i = 0; i < args.size();) {
    if (args[i] == "--") break;
    std::optional<std::string> value;
    if (args[i].starts_with("--color=")) {
      value = args[i].substr(8);
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (args[i] == "--color") {
      // A missing value becomes an empty text, which the checks below refuse.
      value = i + 1 < args.size() ? args[i + 1] : "";
      // The end is capped so that a --color in last place does not erase past the vector.
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                 args.begin() + static_cast<std::ptrdiff_t>(std::min(i + 2, args.size())));
    } else {
      ++i;
      continue;
    }
    if (*value == "auto") mode = ColourMode::Auto;
    else if (*value == "always") mode = ColourMode::Always;
    else if (*value == "never") mode = ColourMode::Never;
    else return fail("--color takes auto, always or never, not " + in_quotes(*value));
  }
  return mode;
}

// An empty variable counts as unset; `off` is one more value that does.
bool set_and_not(const char* name, std::string_view off) {
  const auto value = platform::env_var(name);
  return value && !value->empty() && *value != off;
}

// auto: a terminal, NO_COLOR unset or empty and TERM not dumb; CLICOLOR_FORCE
// (set, not empty, not 0) forces colour on.
bool use_colour(ColourMode mode) {
  if (mode != ColourMode::Auto) return mode == ColourMode::Always;
  // Tested before NO_COLOR, so it wins when both are set.
  if (set_and_not("CLICOLOR_FORCE", "0")) return true;
  if (set_and_not("NO_COLOR", "")) return false;
  if (platform::env_var("TERM") == std::optional<std::string>("dumb")) return false;
  return platform::stdout_is_terminal();
}

int run_words(const Table& table, std::vector<std::string> args, const Streams& io) {
  if (args.empty()) {
    // With no words the usage is an error and goes to the error stream; asked for, it goes to
    // standard output with success.
    print_usage(table, io.err);
    return kExitUsage;
  }
  const std::string first = args.front();
  if (first == "-h" || first == "--help" || (first == "help" && args.size() == 1)) {
    print_usage(table, io.out);
    return kExitOk;
  }
  if (first == "-V" || first == "--version" || first == "version") {
    io.out << "lumo " << LUMO_VERSION << "\n";
    return kExitOk;
  }
  // args[1] exists here, because "help" on its own was answered above.
  if (first == "help" && args[1] == "--man") {
    io.out << manual_page(help_entries(table));
    return kExitOk;
  }
  if (first == "help") {
    for (const HelpEntry& entry : help_entries(table)) {
      if (entry.name != args[1]) continue;
      print_command_help(io.out, entry.name, entry.help);
      return kExitOk;
    }
    return unknown_command(table, io, args[1]);
  }
  const Command* command = find_command(table, first);
  if (command == nullptr) return unknown_command(table, io, first);
  return run_command(*command, std::vector<std::string>(args.begin() + 1, args.end()), io);
}

}  // namespace

int run_cli(const cli::Table& table, int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err) {
  // Skips the program's name, and stays an empty range when argc is 0.
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  const auto mode = take_colour_mode(args);
  if (!mode) return usage_error(Streams{in, out, err, Style{}}, mode.error().message);
  const Streams io{in, out, err, Style{use_colour(*mode)}};
  const int status = run_words(table, std::move(args), io);
  // Buffered output can fail as late as this flush, on a full disk for example. The check then
  // overrides the command's status, so cut-off output is not reported as success.
  out.flush();
  if (!out) {
    err << "lumo: could not write to standard output\n";
    return kExitFailure;
  }
  return status;
}

}  // namespace lumo
