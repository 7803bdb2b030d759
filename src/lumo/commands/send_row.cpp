// The command-line row of `send`: a message to the agent of a perch, of
// several, of a group or of all, over the core's send.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/core/conversation.hpp"
#include "common/core/send.hpp"
#include "common/link/link_settings.hpp"
#include "common/message.hpp"
#include "common/perch.hpp"
#include "common/platform/terminal.hpp"
#include "common/text/utf8.hpp"
#include "common/util/display.hpp"
#include "common/util/words.hpp"
#include "lumo/cli/cli_command.hpp"

namespace lumo::cli {
namespace {

std::string in_quotes(std::string_view text) { return quoted_for_terminal(text); }

// The message, when the command line can be sent as given; otherwise the first reason it cannot.
Result<Message> check_send_input(const std::string& target, const std::optional<std::string>& from,
                                 const std::string& body) {
  if (!utf8::is_valid(target)) return fail("the target is not valid UTF-8 text");
  if (from && !utf8::is_valid(*from)) return fail("the sender given with --from is not valid UTF-8 text");
  if (from) {
    if (auto checked = check_perch_id(*from); !checked) {
      return fail("--from " + in_quotes(*from) + " is not a perch id: " + checked.error().message);
    }
  }
  return Message::from_body(body);
}

// Says once on standard error that an operation is still going after `delay`,
// unless it finished first. The notice is written before the destructor
// returns, so it never interleaves with what the caller writes afterwards.
class SlowNotice {
 public:
  SlowNotice(std::ostream& err, std::string text, std::chrono::milliseconds delay)
      : thread_([this, &err, text = std::move(text), delay] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, delay, [this] { return done_; })) err << text << std::flush;
        }) {}
  ~SlowNotice() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }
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

// How far a message got at each recipient, one line each.
void print_receipts(const Streams& io, const std::vector<std::string>& targets, const std::vector<Receipt>& receipts,
                    const std::string& message_id) {
  for (std::size_t i = 0; i < targets.size(); ++i) {
    io.out << escape_for_terminal(targets[i]) << ": " << receipt_word(receipts[i]) << " (message " << message_id
           << ")\n";
  }
}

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
      const auto ttl = parse_duration("--ttl", args->ttl);
      if (!ttl) return usage_error(io, ttl.error().message);
      envelope.ttl_seconds = ttl->count();
    }
    envelope.urgent = args->urgent;
    std::optional<std::chrono::milliseconds> wait_read;
    if (cmd.count("--wait-read") > 0) {
      const auto wait = parse_seconds("--wait-read", args->wait_read);
      if (!wait) return usage_error(io, wait.error().message);
      wait_read = *wait;
    }
    std::string body;
    if (has_message && args->message != "-") {
      body = args->message;
    } else if (!has_message && !body_words.empty()) {
      body = words::joined(body_words);
    } else {
      if (platform::stdin_is_terminal()) {
        io.err << "lumo: reading the message from standard input until end of file (Ctrl-D)\n";
      }
      body = read_message_body(io.in);
    }
    const auto from = cmd.count("--from") > 0 ? std::optional(args->from) : std::nullopt;
    auto message = check_send_input(named.empty() ? std::string() : named.front(), from, body);
    if (!message) return usage_error(io, message.error().message);
    std::string sender;
    if (from) {
      sender = *from;
    } else if (const auto lumo = lumo_variable()) {
      if (lumo->problem) return bad_lumo_variable(io, *lumo);
      sender = lumo->text;
    }
    auto home = command_home();
    if (!home) return report_error(io, home.error());
    auto targets = send_recipients(*home, named, args->all, sender);
    if (!targets) return report_error(io, targets.error());
    // One recipient named plainly keeps the single outcome; a list, a group
    // or --all answers with one outcome per recipient.
    const bool several = args->all || named.size() > 1 ||
                         std::ranges::any_of(named, [](const std::string& n) { return n.size() > 1 && n.front() == '@'; });
    std::vector<SendReport> reports;
    {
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
      SendRequest request{*targets, sender, std::move(*message), envelope};
      auto link = link_for_targets(*home, *targets);
      if (!link) return report_error(io, link.error());
      request.link = std::move(*link);
      auto sent = send_to_each(*home, std::move(request));
      if (!sent) return report_error(io, sent.error());
      reports = std::move(*sent);
    }
    bool all_went = true;
    std::vector<SendOutcome> outcomes;
    std::vector<std::string> went;
    std::string message_id;
    for (const SendReport& report : reports) {
      if (report.note) report_error(io, Error{*report.note});
      if (report.error) {
        report_error(io, Error{report.outcome.target + ": " + *report.error});
        all_went = false;
        continue;
      }
      const SendStatus status = report.outcome.status;
      if (status == SendStatus::NoPerch || status == SendStatus::EmptyMessage) all_went = false;
      if (report.delivery != Delivery::None) {
        went.push_back(report.outcome.target);
        message_id = report.message_id;
      }
      outcomes.push_back(report.outcome);
      if (!args->json) io.out << send_sentence(report) << "\n";
    }
    if (args->json) {
      if (several) {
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
    if (several && !args->json && reports.empty()) io.out << "no perch to send to\n";
    if (wait_read && !went.empty()) {
      const std::optional<Perch> sending_perch =
          is_valid_perch_id(sender) ? std::optional(locate_perch(*home, sender).perch) : std::nullopt;
      const auto receipts = wait_for_delivery(*home, sending_perch, went, message_id,
                                              std::chrono::steady_clock::now() + *wait_read);
      // Beside --json's outcome the receipts go to standard error, which keeps the JSON whole.
      print_receipts(args->json ? Streams{io.in, io.err, io.err, io.style} : io, went, receipts, message_id);
      for (const Receipt receipt : receipts) {
        if (receipt != Receipt::Delivered && receipt != Receipt::Acknowledged) all_went = false;
      }
    }
    return all_went ? kExitOk : kExitFailure;
  };
}

}  // namespace

Command send_command() {
  return {"send",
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
          define_send};
}

}  // namespace lumo::cli
