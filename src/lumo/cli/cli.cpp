/*
 * Turns a lumo command line into an exit status. run_cli takes out the --color options and hands
 * the rest to run_words, which answers help and version itself or finds the command's row in
 * command_table. run_command then lets that row's define function bind its options to a parser,
 * parses, and calls the handler that define returned. The same define functions, run on a
 * throwaway parser, supply the option names for help, completion and suggestions, so a command
 * declares its options in one place. Handlers write through Streams, and wrong arguments end in
 * kExitUsage, failed work in kExitFailure.
 */
#include "lumo/cli/cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "common/groups.hpp"
#include "common/link/link_settings.hpp"
#include "common/lumery.hpp"
#include "common/outcomes.hpp"
#include "common/perch.hpp"
#include "common/platform/env.hpp"
#include "common/platform/terminal.hpp"
#include "common/util/display.hpp"
#include "common/util/words.hpp"
#include "common/text/utf8.hpp"
#include "lumo/cli/cli_command.hpp"
#include "lumo/cli/cli_help.hpp"
#include "lumo/cli/completion.hpp"
#include "lumo/cli/manual.hpp"
#include "lumo/doctor/doctor.hpp"
#include "lumo/commands/list.hpp"
#include "lumo/cli/render.hpp"
#include "lumo/commands/conversation.hpp"
#include "lumo/commands/send.hpp"
#include "lumo/commands/stop.hpp"

namespace lumo {

namespace cli {

// Bodies above this are refused before anything is stored or sent.
constexpr std::size_t kMaxBodyBytes = 16u << 20;

// A fatal error is printed without the "lumo: " prefix, but the status is the same for both kinds.
// The message is escaped because it can repeat ids and other text taken from the command line.
int report_error(const Streams& io, const Error& error) {
  io.err << (error.fatal ? "" : "lumo: ") << escape_for_terminal(error.message) << "\n";
  return kExitFailure;
}

// Returns the status so that a caller can complain and leave in one statement. chosen_perch_id
// drops it, because it reports failure through an empty optional instead.
int usage_error(const Streams& io, std::string_view text) {
  io.err << "lumo: " << escape_for_terminal(text) << "\n";
  return kExitUsage;
}

Result<Home> command_home() { return enter_home(); }

// An empty $LUMO counts as unset. A value that fails the check is still returned, with the reason
// in problem, so the caller decides whether it matters: send does not look at it when --from is
// given.
std::optional<LumoVariable> lumo_variable() {
  auto text = platform::env_var("LUMO");
  if (!text || text->empty()) return std::nullopt;
  auto checked = check_perch_id(*text);
  // The check has to come before this line, since the move leaves text without its value. problem
  // stays empty for a good id, and callers test it before they use text.
  return LumoVariable{std::move(*text), checked ? std::nullopt : std::optional(checked.error().message)};
}

// Dereferences lumo.problem, so it may be called only after the caller has seen that problem is
// set.
int bad_lumo_variable(const Streams& io, const LumoVariable& lumo) {
  return usage_error(io, "$LUMO (" + quoted_for_terminal(lumo.text) + ") is not a perch id: " + *lumo.problem);
}

// An id on the command line wins over $LUMO, and a bad one is refused rather than replaced by
// $LUMO. When the result is empty the complaint has already been written, so the caller should add
// none. The command must have declared an option named id, because the parser's count throws for a
// name it does not know.
std::optional<std::string> chosen_perch_id(const Streams& io, CLI::App& cmd, const std::string& given) {
  // The count decides, not whether the text is empty, so an id given as "" goes through the check
  // instead of falling back to $LUMO.
  if (cmd.count("id") > 0) {
    if (const auto checked = check_perch_id(given); !checked) {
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
  if (lumo->problem) {
    bad_lumo_variable(io, *lumo);
    return std::nullopt;
  }
  return lumo->text;
}

// Stops soon after the limit is passed, so endless input cannot fill memory. The result can be up
// to one chunk (65536 bytes) over kMaxBodyBytes; that excess is what lets check_message_body tell
// a body that is too large from one that just fits, so the caller must run that check.
std::string read_message_body(std::istream& in) {
  std::string text;
  char chunk[1 << 16];
  // The test is on gcount and not on the stream's state: the last, partly filled chunk sets the
  // fail bit but still holds bytes to keep. At end of file the next read gives 0 and ends the
  // loop. The size test uses <= so that a body of exactly 16 MiB leads to one more read, which
  // shows whether anything follows.
  while (text.size() <= kMaxBodyBytes && (in.read(chunk, sizeof chunk), in.gcount() > 0)) {
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

// Size is tested first, so the scans for UTF-8 and NUL run only on bodies within the limit. An
// empty body passes here; send learns of it later, from the status EmptyMessage.
Result<void> check_message_body(const std::string& body) {
  if (body.size() > kMaxBodyBytes) return fail("the message is larger than 16 MiB, the most one message may hold");
  if (!utf8::is_valid(body)) return fail("the message is not valid UTF-8 text");
  if (body.find('\0') != std::string::npos) return fail("the message holds a NUL character, which a message cannot carry");
  return {};
}

namespace {

// False for empty text, which is how the parsers below refuse "", ".5", "5." and a lone "h". Signs
// and spaces are refused too, so decimal_at_most can subtract '0' from each character without a
// check.
bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The number written in decimal digits; none when it is above `most`.
std::optional<std::uint64_t> decimal_at_most(std::string_view digits, std::uint64_t most) {
  // The digits must have passed all_digits, and most must be at least 9, so that most - digit
  // below cannot wrap around.
  std::uint64_t value = 0;
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never passes most or overflows. With most 4294967295 and
    // value 429496729, a next digit 5 gives (4294967295 - 5) / 10 = 429496729 and is accepted; a 6
    // gives 429496728, which value exceeds, and is refused. Leading zeros do no harm.
    if (value > (most - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// Works on the digits as integers, so no floating-point rounding comes in. Both sides of a dot
// need at least one digit. The option's name is passed in only for the error text, and the result
// lies between 0 and kMaxWaitSeconds inclusive.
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
  // The whole part alone cannot settle the limit: kMaxWaitSeconds followed by .000 is allowed, but
  // any nonzero digit after the dot, even one past the milliseconds, puts it beyond.
  const bool beyond =
      !seconds || (*seconds == kMaxWaitSeconds && fraction.find_first_not_of('0') != std::string_view::npos);
  if (beyond) {
    return fail(std::string(option) + " takes at most " + std::to_string(kMaxWaitSeconds) +
                " seconds (a year), not " + quoted_for_terminal(text));
  }
  std::int64_t millis = 0;
  // Takes exactly three fraction digits, padding with zeros and dropping the rest. "0.5" goes 5,
  // 50, 500 and gives 500 ms; "1.2345" gives 234 here and 1234 ms in all.
  for (std::size_t i = 0; i < 3; ++i) millis = millis * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(*seconds) * 1000 + millis);
}

// One optional unit letter may end the text, and without it the number is seconds. Zero is
// refused, unlike in parse_seconds, and so are fractions and combinations such as 1h30m, because
// what is left after the letter must be all digits.
Result<std::chrono::seconds> parse_duration(std::string_view option, std::string_view text) {
  const auto refused = [&] {
    return fail(std::string(option) + " takes a lifetime such as 90 (seconds), 45s, 30m, 2h or 7d, of at most ten "
                "years, not " + quoted_for_terminal(text));
  };
  // Unit 0 marks a last character that is no unit letter. It is then left in digits: for "90" that
  // keeps the 0 and the unit becomes 1, while for "9x" the x stays and all_digits refuses it. "2h"
  // becomes the digits "2" with unit 3600, so 7200 seconds.
  std::int64_t unit = 1;
  std::string_view digits = text;
  if (!digits.empty()) {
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
  // Compares the count with the limit divided by the unit, so the product on the next line cannot
  // overflow or pass kMaxTtlSeconds. count must be tested for being empty before it is read.
  if (!count || *count == 0 || static_cast<std::int64_t>(*count) > kMaxTtlSeconds / unit) return refused();
  return std::chrono::seconds(static_cast<std::int64_t>(*count) * unit);
}

// Checks only the form and the range: 0 passes, and whether such a process exists is not asked
// here.
Result<std::uint32_t> parse_process_id(std::string_view option, std::string_view text) {
  if (!all_digits(text)) {
    return fail(std::string(option) + " takes a process id in decimal digits, not " +
                quoted_for_terminal(text));
  }
  // The bound is the largest value of the result type, so the narrowing cast at the end loses
  // nothing.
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
using cli::print_json;
using cli::report_error;
using cli::Streams;

using cli::usage_error;

std::string in_quotes(std::string_view text) { return quoted_for_terminal(text); }

// --- send ----------------------------------------------------------------------

// Succeeds when the command line can be sent as given; otherwise the first reason it cannot.
Result<void> check_send_input(const std::string& target, const std::optional<std::string>& from,
                              const std::string& body) {
  // UTF-8 is checked before the perch id, so bytes that are not text get this plain answer and are
  // not quoted back in a message about ids.
  if (!utf8::is_valid(target)) return fail("the target is not valid UTF-8 text");
  if (from && !utf8::is_valid(*from)) return fail("the sender given with --from is not valid UTF-8 text");
  if (from) {
    if (auto checked = check_perch_id(*from); !checked) {
      return fail("--from " + in_quotes(*from) + " is not a perch id: " + checked.error().message);
    }
  }
  return cli::check_message_body(body);
}

// Says once on standard error that an operation is still going after `delay`,
// unless it finished first. The notice is written before the destructor
// returns, so it never interleaves with what the caller writes afterwards.
class SlowNotice {
 public:
  // err is held by reference and must outlive this object, while text is moved into the thread.
  // The wait tests done_ before it sleeps, so an operation that ends before the thread gets going
  // prints nothing. The notice is written with the lock held.
  SlowNotice(std::ostream& err, std::string text, std::chrono::milliseconds delay)
      : thread_([this, &err, text = std::move(text), delay] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, delay, [this] { return done_; })) err << text << std::flush;
        }) {}
  ~SlowNotice() {
    {
      // done_ is set under the mutex so that the change cannot fall between the thread's test of
      // done_ and its going to sleep. In that gap the notification would be lost and join would
      // wait out the whole delay.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }
  // The thread holds this object's address, so a copy or a move would leave it pointing at the
  // wrong one. This is also why send builds it in place with emplace.
  SlowNotice(const SlowNotice&) = delete;
  SlowNotice& operator=(const SlowNotice&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the members it uses exist
};

// A send that waits on another process's spool lock can take seconds; a person
// at a terminal is told why after this long.
constexpr std::chrono::milliseconds kSlowSendNotice{1000};

// The recipients a send names: each id as given, `@NAME` for the members of
// a group (each perch once, however often it is named), or with --all every
// perch with a record but the sender's. Errors are sentences: text that is
// not UTF-8, a group that is not there or a groups file that cannot be read.
Result<std::vector<std::string>> send_recipients(const Home& home, const std::vector<std::string>& named, bool all,
                                                 const std::string& sender) {
  // Keeps the order in which recipients are named, since reports and receipts are printed in the
  // order of the lists derived from it. An empty result is not an error: --all in a home with no
  // other perch gives one.
  std::vector<std::string> targets;
  if (all) {
    for (const PerchEntry& perch : list_perches(home)) {
      if (!same_perch_id(perch.id, sender)) targets.push_back(perch.id);
    }
    return targets;
  }
  const auto add = [&](std::string id) {
    // Compares with same_perch_id, not ==, so two spellings which that function holds to be one
    // perch get one message. The first spelling is kept.
    if (std::ranges::none_of(targets, [&](const std::string& t) { return same_perch_id(t, id); })) {
      targets.push_back(std::move(id));
    }
  };
  for (const std::string& name : named) {
    if (!utf8::is_valid(name)) return fail("the target is not valid UTF-8 text");
    // A lone "@" is too short to name a group and is taken as a plain id. "@reviewers" looks up
    // the group "reviewers", and the first group that fails ends the whole send before anything
    // goes out.
    if (name.size() > 1 && name.front() == '@') {
      auto members = group_members(home, std::string_view(name).substr(1));
      if (!members) return std::unexpected(members.error());
      for (std::string& member : *members) add(std::move(member));
      continue;
    }
    add(name);
  }
  return targets;
}

// How far a message got at each recipient, one line each.
void print_receipts(const Streams& io, const std::vector<std::string>& targets, const std::vector<Receipt>& receipts,
                    const std::string& message_id) {
  // The two lists are matched by position, so receipts must hold an entry for each target, in the
  // same order.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    io.out << escape_for_terminal(targets[i]) << ": " << receipt_word(receipts[i]) << " (message " << message_id
           << ")\n";
  }
}

// The parser writes into Args through references bound here, and the handler reads it after
// parsing. The shared pointer in the handler is what keeps Args alive, so the handler must be held
// until parsing is done. It also keeps a reference to cmd, which must therefore outlive it.
Handler define_send(CLI::App& cmd) {
  struct Args {
    std::string from;
    bool json = false;
    std::vector<std::string> words;  // the target, then the message's words
    std::string message;
    bool all = false;
    std::string reply_to;
    std::string ttl;
    bool urgent = false;
    std::string wait_read;
  };
  auto args = std::make_shared<Args>();
  cmd.add_option("--from", args->from);
  cmd.add_flag("--json", args->json);
  cmd.add_option("-m,--message", args->message);
  cmd.add_flag("--all", args->all);
  cmd.add_option("--reply-to", args->reply_to);
  cmd.add_option("--ttl", args->ttl);
  cmd.add_flag("--urgent", args->urgent);
  cmd.add_option("--wait-read", args->wait_read);
  cmd.add_option("words", args->words);
  return [args, &cmd](const Streams& io) {
    // Asks whether the option was given, not whether it has text: with -m "" every word is still a
    // recipient and standard input is not read.
    const bool has_message = cmd.count("--message") > 0;
    // With -m every word names a recipient; with --all every word is the
    // message; otherwise the first word is the recipient and the rest the message.
    std::vector<std::string> named;
    std::vector<std::string> body_words;
    if (args->all) {
      body_words = args->words;
    } else if (has_message) {
      named = args->words;
    } else if (!args->words.empty()) {
      named = {args->words.front()};
      body_words.assign(args->words.begin() + 1, args->words.end());
    }
    // With --all no word can be a recipient, so words beside -m would be a second message.
    if (args->all && has_message && !args->words.empty()) {
      return usage_error(io, "send --all takes the message either as words or with -m, not both");
    }
    if (!args->all && named.empty()) return usage_error(io, "send needs the id of the receiving perch");
    Envelope envelope;
    if (cmd.count("--reply-to") > 0) {
      if (!is_message_id(args->reply_to)) {
        return usage_error(io, "--reply-to takes a message id (32 lower-case hexadecimal digits, as inbox shows "
                               "it), not " + in_quotes(args->reply_to));
      }
      envelope.reply_to = args->reply_to;
    }
    if (cmd.count("--ttl") > 0) {
      const auto ttl = cli::parse_duration("--ttl", args->ttl);
      if (!ttl) return usage_error(io, ttl.error().message);
      envelope.ttl_seconds = ttl->count();
    }
    envelope.urgent = args->urgent;
    std::optional<std::chrono::milliseconds> wait_read;
    if (cmd.count("--wait-read") > 0) {
      const auto wait = cli::parse_seconds("--wait-read", args->wait_read);
      if (!wait) return usage_error(io, wait.error().message);
      wait_read = *wait;
    }
    std::string body;
    // Standard input is read in two cases: -m with "-", and no -m with no message words. "send
    // alice" therefore waits for input, and "send --all -m -" reads it too.
    if (has_message && args->message != "-") {
      body = args->message;
    } else if (!has_message && !body_words.empty()) {
      body = words::joined(body_words);
    } else {
      if (platform::stdin_is_terminal()) {
        io.err << "lumo: reading the message from standard input until end of file (Ctrl-D)\n";
      }
      body = cli::read_message_body(io.in);
    }
    // Keeps "not given" apart from an empty --from, which is checked as an id instead of giving
    // way to $LUMO.
    const auto from = cmd.count("--from") > 0 ? std::optional(args->from) : std::nullopt;
    // Checks only the first named recipient, so its bad UTF-8 is a usage error; send_recipients
    // checks all the names again. With --all there is no name, and the empty string stands in for
    // it.
    if (auto checked = check_send_input(named.empty() ? std::string() : named.front(), from, body); !checked) {
      return usage_error(io, checked.error().message);
    }
    // Stays empty when neither --from nor $LUMO gives one, and the send goes ahead without a
    // sender. A bad $LUMO stops the send only when --from is absent.
    std::string sender;
    if (from) {
      sender = *from;
    } else if (const auto lumo = cli::lumo_variable()) {
      if (lumo->problem) return cli::bad_lumo_variable(io, *lumo);
      sender = lumo->text;
    }
    // The usage errors are all answered above, so a wrong command line ends before the home is
    // entered. From here on failures give kExitFailure.
    auto home = cli::command_home();
    if (!home) return report_error(io, home.error());
    auto targets = send_recipients(*home, named, args->all, sender);
    if (!targets) return report_error(io, targets.error());
    // One recipient named plainly keeps the single outcome; a list, a group
    // or --all answers with one outcome per recipient.
    const bool several = args->all || named.size() > 1 ||
                         std::ranges::any_of(named, [](const std::string& n) { return n.size() > 1 && n.front() == '@'; });
    std::vector<SendReport> reports;
    {
      // The block ends the notice's life before any outcome is printed: its destructor joins the
      // thread, so a late notice cannot land among the sentences below. Without a terminal on
      // standard error no thread is started.
      std::optional<SlowNotice> notice;
      if (platform::stderr_is_terminal()) {
        notice.emplace(io.err,
                       targets->size() == 1
                           ? "lumo: still sending to " + escape_for_terminal(targets->front()) +
                                 ": its agent is slow to answer, or another process holds its spool locked\n"
                           : "lumo: still sending: an agent is slow to answer, or another process holds a spool "
                             "locked\n",
                       kSlowSendNotice);
      }
      SendRequest request{*targets, sender, body, envelope};
      auto link = link_for_targets(*home, *targets);
      if (!link) return report_error(io, link.error());
      request.link = std::move(*link);
      auto sent = send_to_each(*home, std::move(request));
      if (!sent) return report_error(io, sent.error());
      reports = std::move(*sent);
    }
    // One failed recipient makes the whole command fail, but the loop goes on so that the others
    // are still reported.
    bool all_went = true;
    std::vector<SendOutcome> outcomes;
    std::vector<std::string> went;
    std::string message_id;
    for (const SendReport& report : reports) {
      // A note is extra information and does not change the status; an error does. A recipient
      // with an error is left out of outcomes, so with --json it shows on standard error and has
      // no element in the array.
      if (report.note) report_error(io, Error{*report.note});
      if (report.error) {
        report_error(io, Error{report.outcome.target + ": " + *report.error});
        all_went = false;
        continue;
      }
      const SendStatus status = report.outcome.status;
      if (status == SendStatus::NoPerch || status == SendStatus::EmptyMessage) all_went = false;
      // Only recipients the message reached in some form are waited for later. The wait takes a
      // single message id for all of them, the one from the last such report.
      if (report.delivery != Delivery::None) {
        went.push_back(report.outcome.target);
        message_id = report.message_id;
      }
      outcomes.push_back(report.outcome);
      if (!args->json) io.out << send_sentence(report) << "\n";
    }
    if (args->json) {
      if (several) {
        // The array is built whole before it is written, so an outcome that cannot be turned into
        // JSON leaves standard output empty instead of half an array. The comma test works because
        // the text is longer than "[" once an element is in.
        std::string array = "[";
        for (const SendOutcome& outcome : outcomes) {
          auto json = to_json(outcome);
          if (!json) return report_error(io, json.error());
          array += (array.size() > 1 ? "," : "") + *json;
        }
        io.out << array << "]\n";
      } else if (!outcomes.empty() && !print_json(io, outcomes.front())) {
        return kExitFailure;
      }
    }
    // Having no one to send to is not a failure: the status stays kExitOk, and with --json the
    // answer is an empty array.
    if (several && !args->json && reports.empty()) io.out << "no perch to send to\n";
    if (wait_read && !went.empty()) {
      const std::optional<Perch> sending_perch =
          is_valid_perch_id(sender) ? std::optional(locate_perch(*home, sender).perch) : std::nullopt;
      // The deadline counts from the end of sending, so a slow send does not use up the waiting
      // time, and the steady clock keeps changes of the system time from moving it.
      const auto receipts = wait_for_delivery(*home, sending_perch, went, message_id,
                                              std::chrono::steady_clock::now() + *wait_read);
      // Beside --json's outcome the receipts go to standard error, which keeps the JSON whole.
      print_receipts(args->json ? Streams{io.in, io.err, io.err, io.style} : io, went, receipts, message_id);
      for (const Receipt receipt : receipts) {
        // Delivered and Acknowledged are the receipts that count as shown. Any other at the
        // deadline makes the status a failure, though the message was sent.
        if (receipt != Receipt::Delivered && receipt != Receipt::Acknowledged) all_went = false;
      }
    }
    return all_went ? kExitOk : kExitFailure;
  };
}

// --- list ----------------------------------------------------------------------

Handler define_list(CLI::App& cmd) {
  struct Args {
    ListOptions options;
    bool json = false;
    bool all_homes = false;
  };
  auto args = std::make_shared<Args>();
  cmd.add_flag("--all-homes", args->all_homes);
  cmd.add_flag("--online-only", args->options.online_only);
  cmd.add_flag("--live-only", args->options.live_only);
  cmd.add_flag("--include-avels", args->options.include_avels);
  cmd.add_flag("--json", args->json);
  return [args](const Streams& io) {
    // Handled before command_home, so this form does not enter the home here. The filters are
    // refused rather than ignored, because run_list_all_homes is not given them.
    if (args->all_homes) {
      if (args->options.online_only || args->options.live_only || args->options.include_avels) {
        return usage_error(io, "--all-homes shows every perch of every linked home and takes no other filter");
      }
      return cli::run_list_all_homes(io, args->json);
    }
    auto home = cli::command_home();
    if (!home) return report_error(io, home.error());
    auto outcome = list(*home, args->options);
    if (!outcome) return report_error(io, outcome.error());
    if (args->json) return print_json(io, *outcome) ? kExitOk : kExitFailure;
    print_list_table(io.out, *outcome, io.style);
    return kExitOk;
  };
}

// --- stop ----------------------------------------------------------------------

// Where the perch named `id` was before stopping: stop reaches only the flat
// directory, so a nested perch of that name stays as it is.
StopTarget find_stop_target(const Home& home, const std::string& id) {
  // The order decides the answer: an invalid id is sorted out before a path is built from it, and
  // a flat entry wins over a nested one. is_symlink is asked as well as exists so that a link
  // counts as flat even where exists says no.
  if (!is_valid_perch_id(id)) return StopTarget::InvalidId;
  const fs::Path flat = flat_perch_dir(home, id);
  if (fs::exists(flat) || fs::is_symlink(flat)) return StopTarget::Flat;
  const fs::Path located = locate_perch(home, id).perch.dir;
  if (located != flat && fs::is_directory(located)) return StopTarget::Nested;
  return StopTarget::Missing;
}

Handler define_stop(CLI::App& cmd) {
  struct Args {
    bool all = false;
    bool json = false;
    std::string id;
  };
  auto args = std::make_shared<Args>();
  cmd.add_flag("--all", args->all);
  cmd.add_flag("--json", args->json);
  cmd.add_option("id", args->id);
  return [args, &cmd](const Streams& io) {
    // Counts the option, so an id given as "" is still an id and not a missing one.
    const bool has_id = cmd.count("id") > 0;
    if (args->all && has_id) return usage_error(io, "stop takes either a perch id or --all, not both");
    if (!args->all && !has_id) return usage_error(io, "stop needs the id of a perch, or --all");
    auto home = cli::command_home();
    if (!home) return report_error(io, home.error());
    std::optional<StopTarget> target;
    // Must run before stop, which can remove the very directory this looks at; afterwards a
    // stopped perch would look like a missing one. The result only shapes the sentence and is not
    // used for --json.
    if (has_id) target = find_stop_target(*home, args->id);
    auto outcome = stop(*home, has_id ? std::optional<std::string_view>(args->id) : std::nullopt, args->all);
    if (!outcome) return report_error(io, outcome.error());
    if (args->json) return print_json(io, *outcome) ? kExitOk : kExitFailure;
    io.out << stop_sentence(*outcome, target) << "\n";
    return kExitOk;
  };
}

// --- doctor --------------------------------------------------------------------

Handler define_doctor(CLI::App& cmd) {
  struct Args {
    bool fix = false;
    bool json = false;
  };
  auto args = std::make_shared<Args>();
  cmd.add_flag("--fix", args->fix);
  cmd.add_flag("--json", args->json);
  return [args](const Streams& io) {
    auto home = cli::command_home();
    if (!home) return report_error(io, home.error());
    auto outcome = doctor(*home, args->fix);
    if (!outcome) return report_error(io, outcome.error());
    if (args->json) {
      if (!print_json(io, *outcome)) return kExitFailure;
    } else {
      print_doctor_rows(io.out, *outcome, args->fix, io.style);
    }
    // The status follows the failed rows in both output forms, so a script can rely on it without
    // reading the JSON.
    return outcome->fail_count > 0 ? kExitFailure : kExitOk;
  };
}

// --- completion ----------------------------------------------------------------

Handler define_completion(CLI::App& cmd);

// --- the table -----------------------------------------------------------------

const std::vector<Command>& command_table() {
  // Built once, on first use, and not changed afterwards, so pointers and views into it stay good
  // for the rest of the run. Nothing called while it is being built may call command_table, as
  // that would re-enter the initialisation; define_completion reads the table only inside its
  // handler.
  static const std::vector<Command> kCommands = [] {
    std::vector<Command> rows{
      {"send",
       {"send a message to the agent of a perch, of several, or of all",
        "send [--from ID] [--json] [--reply-to MSG] [--ttl TIME] [--urgent] [--wait-read SECONDS]\n"
        "       ([--] ID [WORDS...] | --message TEXT [--] ID... | --all [WORDS...])",
        "  ID                    the receiving perch (@NAME: every member of the group NAME,\n"
        "                        see lumo group); put -- before an id that begins with -\n"
        "  WORDS                 the message, joined with spaces; without words, all of standard\n"
        "                        input up to end of file (at most 16 MiB, UTF-8, no NUL)\n"
        "  -m, --message TEXT    the message; every ID then names a recipient (- reads standard\n"
        "                        input)\n"
        "  --all                 every perch with a record, except the sender's\n"
        "  --from ID             the sender's perch id (default: $LUMO when it is a valid id)\n"
        "  --reply-to MSG        the id of the message this one answers (inbox shows it); that\n"
        "                        message counts as acknowledged\n"
        "  --ttl TIME            not shown after this long: 90 (seconds), 45s, 30m, 2h, 7d\n"
        "  --urgent              shown before the receiver's other new messages\n"
        "  --wait-read SECONDS   then wait until every recipient's agent was shown the message\n"
        "                        and print how far it got at each\n"
        "  --json                print the outcome as one line of JSON; an array of outcomes\n"
        "                        with -m and several IDs, a group, or --all\n",
        "  lumo send alice \"the build is green\"\n"
        "  git log -1 | lumo send --from bob alice\n"
        "  lumo send -m \"standup in 5\" alice bob carol\n"
        "  lumo send @reviewers \"PR #12 is ready\"\n"
        "  lumo send --all --ttl 30m \"main is frozen until 3pm\"\n"
        "  lumo send --reply-to 4f0c7e0d9a8b4c3d2e1f0a9b8c7d6e5f bob \"done\"\n"
        "  lumo send -- -carol \"ids that begin with - follow --\"\n",
        "  LUMO       the default sender\n", 
        "  0  delivered to every running agent, or queued in every perch's spool (and with\n"
        "     --wait-read, shown to every recipient in time)\n"
        "  1  no such perch, an empty message, a message that could not be stored, or with\n"
        "     --wait-read one not shown in time (the lines say how far it got)\n"
        "  2  usage error (bad arguments, a --from or $LUMO that is not a perch id, a message\n"
        "     that is not UTF-8, holds NUL or is too large)\n"},
       define_send},
      {"list",
       {"list the perches, whether their agent runs, and their pending messages",
        "list [--online-only] [--live-only] [--include-avels] [--json]\n"
        "       lumo list --all-homes [--json]",
        "  --online-only    only perches whose agent is running\n"
        "  --live-only      only perches in the live state\n"
        "  --include-avels  also list avel perches\n"
        "  --all-homes      the perches of every linked home, as their links last told\n"
        "                   the server (--json: {\"homes\": [{\"home\", \"updated_at\",\n"
        "                   \"stale\", \"list\"}]})\n"
        "  --json           print the outcome as one line of JSON\n",
        "  lumo list\n"
        "  lumo list --online-only --include-avels\n"
        "  lumo list --json\n",
        "", 
        "  0  the list was shown\n  1  the zet home could not be read or made\n  2  usage error\n"},
       define_list},
      {"stop",
       {"end one agent and clear its perch, or all of them",
        "stop [--json] ([--] ID | --all)",
        "  ID      the top-level perch to stop; put -- before an id that begins with -\n"
        "  --all   stop every agent and clear every perch\n"
        "  --json  print the outcome as one line of JSON\n",
        "  lumo stop alice\n"
        "  lumo stop --all\n"
        "  lumo stop -- -bob\n",
        "", 
        "  0  done (the sentence says what was found)\n  1  the zet home could not be read or made\n"
        "  2  usage error: no id and no --all, or both\n"},
       define_stop},
      {"doctor",
       {"check the installation's health, and repair what can be repaired",
        "doctor [--fix] [--json]",
        "  --fix   repair what the checks can repair\n"
        "  --json  print the outcome as one line of JSON\n",
        "  lumo doctor\n"
        "  lumo doctor --fix\n",
        "  LUMO, LIVE   checked as the agent's own identity\n",
        "  0  no row failed\n  1  at least one row failed, or the zet home could not be read or made\n"
        "  2  usage error\n"},
       define_doctor},
      {"completion",
       {"print the shell completion script for bash, zsh or fish",
        "completion (bash | zsh | fish)",
        "  bash, zsh, fish   the shell\n",
        "  lumo completion bash > ~/.local/share/bash-completion/completions/lumo\n"
        "  lumo completion fish > ~/.config/fish/completions/lumo.fish\n",
        "", 
        "  0  the script was printed\n  2  usage error: no shell, or one not listed\n"},
       define_completion},
    };
    // The order of the rows is the order in which help and completion receive the commands.
    // find_command takes the first match, so a second row with the same name would not be reached.
    for (Command& row : cli::receiving_commands()) rows.push_back(std::move(row));
    for (Command& row : cli::conversation_commands()) rows.push_back(std::move(row));
    rows.push_back(cli::group_command());
    rows.push_back(cli::top_command());
    rows.push_back(cli::hook_command());
    rows.push_back(cli::mcp_command());
    for (Command& row : cli::link_commands()) rows.push_back(std::move(row));
    return rows;
  }();
  return kCommands;
}

// The pointer leads into the static table and must not be deleted; it is null for an unknown name,
// which run_words turns into a suggestion.
const Command* find_command(std::string_view name) {
  for (const Command& command : command_table()) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

// The long option names a command accepts, "--json" and so on.
std::vector<std::string> option_names(const Command& command) {
  // Runs the command's define on a parser that never parses, only to see which options it
  // declares. The returned handler is dropped at once, which matters because it may refer to app,
  // and app is gone when this returns. Positional words have no long name and so do not appear.
  CLI::App app;
  (void)command.define(app);
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
  // A new parser brings its own --help, which run_command removes from the real one, so it is
  // taken out here to list just the command's own options.
  std::erase(names, "--help");
  return names;
}

// The table is read when the handler runs, not here, because this function is itself named in a
// row of that table. By then each row is there, including completion's own.
Handler define_completion(CLI::App& cmd) {
  auto shell = std::make_shared<std::string>();
  cmd.add_option("shell", *shell);
  return [shell, &cmd](const Streams& io) {
    std::vector<CompletedCommand> commands;
    for (const Command& command : command_table()) commands.push_back({command.name, option_names(command)});
    if (cmd.count("shell") == 0) return usage_error(io, "completion needs a shell: bash, zsh or fish");
    auto script = completion_script(*shell, commands);
    if (!script) return usage_error(io, "no completion for " + in_quotes(*shell) + "; choose bash, zsh or fish");
    io.out << *script;
    return kExitOk;
  };
}

// --- parsing -------------------------------------------------------------------

std::vector<std::string_view> command_words() {
  // help and version have no row in the table, since run_words answers them itself, so they are
  // added by hand. The views point into the static table or at literals and stay valid.
  std::vector<std::string_view> words{"help", "version"};
  for (const Command& command : command_table()) words.emplace_back(command.name);
  return words;
}

// Every word `lumo help` lists, with its help and the long options it takes.
std::vector<HelpEntry> help_entries() {
  std::vector<HelpEntry> entries;
  for (const Command& command : command_table()) {
    entries.push_back({command.name, command.help, option_names(command)});
  }
  entries.push_back(help_word_entry());
  entries.push_back(version_word_entry());
  return entries;
}

void print_usage(std::ostream& out) { print_usage(out, help_entries()); }

// Returns the text unchanged when no known word is near enough.
std::string with_suggestion(std::string text, std::string_view word, std::span<const std::string_view> known) {
  if (auto near = closest_word(word, known)) text += " (did you mean \"" + std::string(*near) + "\"?)";
  return text;
}

int unknown_command(const Streams& io, std::string_view word) {
  const auto known = command_words();
  // A leading dash picks the list to compare with, so a mistyped option is never answered with a
  // command name, nor the other way round.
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
  const std::string what = error.what();
  // The parser's messages often begin with the option's name and a colon, and this takes that
  // name. Without a colon find gives npos and subject is the whole message, which the
  // RequiredError case then cuts at the first space.
  const std::string subject = what.substr(0, what.find(':'));
  // The cases are tried from here down and the first that fits wins; a complaint that fits none
  // keeps the parser's words after the command's name. Several tests read the wording of the
  // messages, so they depend on the parser library keeping it.
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr && subject.starts_with("--")) {
    return command.name + std::string(" option ") + subject + " needs a value";
  }
  if (what.find("does not take") != std::string::npos || dynamic_cast<const CLI::ConversionError*>(&error)) {
    return command.name + std::string(" option ") + subject + " takes no value";
  }
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
    if (what.starts_with("A subcommand")) return command.name + std::string(" needs a subcommand; run \"lumo help ") + command.name + "\"";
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
  // Cuts off an attached value, so "--jsn=1" is looked up and quoted as "--jsn".
  const std::string name = extra.substr(0, extra.find('='));
  return with_suggestion(command.name + std::string(" has no option ") + in_quotes(name), name, known);
}

// Looks at the raw words before parsing, so help is shown even when the other arguments are wrong.
// After "--" the words are plain text: "send -- alice --help" sends "--help" as the message.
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
  // Called without arguments this removes the parser's own help flag, since asks_for_help has
  // dealt with it. Extras are allowed so that they can be refused below in this program's words,
  // with a suggestion.
  app.set_help_flag();
  app.allow_extras();
  const Handler handler = command.define(app);
  // The parser's overload for a vector takes the arguments last first, so without the reversal
  // "send alice hi" would name hi as the recipient.
  std::reverse(args.begin(), args.end());
  try {
    app.parse(args);
  } catch (const CLI::ParseError& error) {
    return usage_error(io, parse_error_text(command, error));
  }
  auto extras = app.remaining();
  std::erase(extras, "--");  // the parser keeps the end-of-options marker among the extras
  if (!extras.empty()) return usage_error(io, extra_argument_text(command, extras.front()));
  // Called while app still exists, because handlers keep a reference to it and ask it which
  // options were given.
  return handler(io);
}

enum class ColourMode { Auto, Always, Never };

// Takes every --color option out of `args` (up to a "--"); the last one counts.
Result<ColourMode> take_colour_mode(std::vector<std::string>& args) {
  ColourMode mode = ColourMode::Auto;
  // i moves on only past words that are kept: after an erase the next word already stands at i.
  // From {"--color", "never", "list", "--color=always"} this leaves {"list"} and returns Always. A
  // bad value ends the loop at once, even if a good one follows.
  for (std::size_t i = 0; i < args.size();) {
    if (args[i] == "--") break;
    std::optional<std::string> value;
    if (args[i].starts_with("--color=")) {
      value = args[i].substr(8);
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (args[i] == "--color") {
      // A --color at the very end has no value and gets "", which is refused below. The min in the
      // erase keeps the range inside the vector in that case.
      value = i + 1 < args.size() ? args[i + 1] : "";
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

// True when the variable is set, not empty and different from off. Passing "" as off adds no
// further exception, which is how NO_COLOR is asked about.
bool set_and_not(const char* name, std::string_view off) {
  const auto value = platform::env_var(name);
  return value && !value->empty() && *value != off;
}

// auto: a terminal, NO_COLOR unset or empty and TERM not dumb; CLICOLOR_FORCE
// (set, not empty, not 0) forces colour on.
bool use_colour(ColourMode mode) {
  // The order is the precedence: an explicit --color beats the environment, CLICOLOR_FORCE beats
  // NO_COLOR and TERM, and the terminal is asked last.
  if (mode != ColourMode::Auto) return mode == ColourMode::Always;
  if (set_and_not("CLICOLOR_FORCE", "0")) return true;
  if (set_and_not("NO_COLOR", "")) return false;
  if (platform::env_var("TERM") == std::optional<std::string>("dumb")) return false;
  return platform::stdout_is_terminal();
}

int run_words(std::vector<std::string> args, const Streams& io) {
  // A bare lumo prints the usage on standard error and fails, whereas asking for help prints the
  // same text on standard output and succeeds.
  if (args.empty()) {
    print_usage(io.err);
    return kExitUsage;
  }
  const std::string first = args.front();
  if (first == "-h" || first == "--help" || (first == "help" && args.size() == 1)) {
    print_usage(io.out);
    return kExitOk;
  }
  if (first == "-V" || first == "--version" || first == "version") {
    io.out << "lumo " << LUMO_VERSION << "\n";
    return kExitOk;
  }
  // args[1] exists from here on, because "help" on its own has already returned above.
  if (first == "help" && args[1] == "--man") {
    io.out << manual_page(help_entries());
    return kExitOk;
  }
  if (first == "help") {
    // Searches the help entries and not command_table, so that the entries for the built-in words
    // can be found as well.
    for (const HelpEntry& entry : help_entries()) {
      if (entry.name != args[1]) continue;
      print_command_help(io.out, entry.name, entry.help);
      return kExitOk;
    }
    return unknown_command(io, args[1]);
  }
  const Command* command = find_command(first);
  if (command == nullptr) return unknown_command(io, first);
  return run_command(*command, std::vector<std::string>(args.begin() + 1, args.end()), io);
}

}  // namespace

int run_cli(int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err) {
  // Skips the program's name; the min makes the range empty, instead of running backwards, when
  // argc is 0.
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  const auto mode = take_colour_mode(args);
  // The colour mode is not known at this point, so the complaint goes out with a default Style.
  if (!mode) return usage_error(Streams{in, out, err, Style{}}, mode.error().message);
  const Streams io{in, out, err, Style{use_colour(*mode)}};
  const int status = run_words(std::move(args), io);
  // Output may still sit in a buffer, so a full disk or a closed pipe can show only on this flush.
  // The failure then replaces the command's own status, so that a script does not take cut-off
  // output for success.
  out.flush();
  if (!out) {
    err << "lumo: could not write to standard output\n";
    return kExitFailure;
  }
  return status;
}

}  // namespace lumo
