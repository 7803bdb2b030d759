// The command-line row for the host's hooks and their installation.

#include <chrono>
#include <memory>
#include <ostream>
#include <streambuf>

#include "common/platform/input.hpp"
#include "common/platform/interrupt.hpp"
#include "common/platform/program_path.hpp"
#include "common/util/display.hpp"
#include "lumo/cli/cli_command.hpp"
#include "lumo/host/hook.hpp"
#include "common/host/host_config.hpp"
#include "common/host/hook_settings.hpp"
#include "lumo/host/hook_wait.hpp"

namespace lumo::cli {
namespace {

constexpr std::size_t kMaxPayloadBytes = 1 << 20;
constexpr std::chrono::seconds kPayloadDeadline{3};
// The status by which a background hook hands its standard error to the
// session and wakes it.
constexpr int kExitWake = 2;

std::string one_line(std::string_view problem) { return "lumo hook: " + hook_problem_line(problem); }

// Counts what goes through to another stream's buffer: whether a hook wrote
// anything to standard output.
class CountingBuffer : public std::streambuf {
 public:
  explicit CountingBuffer(std::streambuf* target) : target_(target) {}
  std::size_t count() const { return count_; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    ++count_;
    return target_->sputc(traits_type::to_char_type(c));
  }
  std::streamsize xsputn(const char* text, std::streamsize n) override {
    count_ += static_cast<std::size_t>(n);
    return target_->sputn(text, n);
  }
  int sync() override { return target_->pubsync(); }

 private:
  std::streambuf* target_;
  std::size_t count_ = 0;
};

// A hook reads its payload from the real standard input (with a size limit
// and a deadline, so a host that never closes it cannot hold the session),
// and always succeeds. Its problem is one line on standard error and, when
// the hook has written nothing else, the host's message for the person
// (`systemMessage`) on standard output, so that it is seen outside the debug
// log. A failed write of standard output is its problem like any other,
// reported here once; the stream is then cleared so that the command line
// does not report it again and fail the hook.
int run_event(const Streams& io, HookEvent event) {
  auto payload = platform::read_stdin_bounded(kMaxPayloadBytes, std::chrono::steady_clock::now() + kPayloadDeadline);
  CountingBuffer counted(io.out.rdbuf());
  std::ostream out(&counted);
  const auto ran = [&]() -> Result<void> {
    TRY(payload);
    TRY_ASSIGN(const Home home, command_home());
    return run_hook(home, event, *payload, out);
  }();
  if (!ran && counted.count() == 0) out << problem_message_json(one_line(ran.error().message)) << "\n";
  out.flush();
  const bool written = static_cast<bool>(out) && flushed(io);
  io.out.clear();
  if (!ran) {
    io.err << one_line(ran.error().message) << "\n";
  } else if (!written) {
    io.err << "lumo hook: could not write to standard output\n";
  }
  return kExitOk;
}

// The waiter: status 2 with the messages on standard error when mail came,
// else 0, quietly unless something went wrong (then one line).
int run_wait(const Streams& io) {
  platform::catch_stop_requests();
  auto payload = platform::read_stdin_bounded(kMaxPayloadBytes, std::chrono::steady_clock::now() + kPayloadDeadline);
  const auto ended = [&]() -> Result<WaitEnd> {
    TRY(payload);
    TRY_ASSIGN(const Home home, command_home());
    return wait_for_mail(home, *payload, io.err, std::stop_token());
  }();
  if (!ended) {
    io.err << one_line(ended.error().message) << "\n";
    return kExitOk;
  }
  return *ended == WaitEnd::Delivered ? kExitWake : kExitOk;
}

struct InstallArgs {
  bool user = false;
  bool project = false;
  bool local = false;
  bool dry_run = false;
};

void add_install_options(CLI::App& cmd, InstallArgs& args) {
  auto* user = cmd.add_flag("--user", args.user,
                            "settings.json in $CLAUDE_CONFIG_DIR, else in ~/.claude (the default)");
  auto* project = cmd.add_flag("--project", args.project, ".claude/settings.json of the current directory");
  auto* local = cmd.add_flag("--local", args.local, ".claude/settings.local.json of the current directory");
  user->excludes(project)->excludes(local);
  project->excludes(local);
  cmd.add_flag("--dry-run", args.dry_run, "Show the resulting settings file without writing it");
}

int run_install(const Streams& io, const InstallArgs& args, bool install) {
  const SettingsScope scope = args.project ? SettingsScope::Project
                              : args.local ? SettingsScope::Local
                                           : SettingsScope::User;
  auto path = hook_settings_path(scope);
  if (!path) return report_error(io, path.error());
  // The host runs hooks without the user's PATH: the entries name this very
  // program by its absolute path.
  const auto program = platform::running_program_path();
  if (!program) return report_error(io, Error{"cannot tell where this lumo program is, to name it in the hooks"});
  auto change = change_hook_settings(*path, install, fs::path_text(*program), args.dry_run);
  if (!change) return report_error(io, change.error());
  const std::string where = escape_for_terminal(fs::path_text(*path));
  if (install && inside_build_tree(*program)) {
    io.err << "lumo hook install: warning: " << quoted_for_terminal(fs::path_text(*program))
           << " is inside a build tree; the hooks stop working when it is rebuilt or cleaned: install lumo and "
              "run this again\n";
  }
  if (!change->changed) {
    io.out << (install ? "lumo's hooks are already in " : "no lumo hooks in ") << where << "; nothing to change\n";
  } else if (args.dry_run) {
    io.out << "would write " << where << ":\n" << escaped_lines(change->text);
  } else {
    io.out << (install ? "installed lumo's hooks in " : "removed lumo's hooks from ") << where << "\n";
  }
  return flushed(io) ? kExitOk : kExitFailure;
}

Handler define_hook(CLI::App& cmd) {
  cmd.require_subcommand(1);
  struct Event {
    const char* name;
    const char* help;
    HookEvent event;
  };
  static constexpr Event kEvents[] = {
      {"session-start", "Join this session's perch and tell the session who it is", HookEvent::SessionStart},
      {"user-prompt-submit", "Show the session's new messages with the next prompt", HookEvent::UserPromptSubmit},
      {"post-tool-use", "Show the mail that came during a tool call to the next model call", HookEvent::PostToolUse},
      {"stop", "Keep the session going once when new messages wait; else mark it idle", HookEvent::Stop},
      {"session-end", "Leave the session's perch", HookEvent::SessionEnd},
  };
  auto routes = std::make_shared<std::vector<std::pair<CLI::App*, Handler>>>();
  for (const Event& e : kEvents) {
    const HookEvent event = e.event;
    routes->emplace_back(cmd.add_subcommand(e.name, e.help), [event](const Streams& io) { return run_event(io, event); });
  }
  routes->emplace_back(
      cmd.add_subcommand("wait", "Wait in the background for the session's mail and wake the session with it"),
      [](const Streams& io) { return run_wait(io); });
  auto install_args = std::make_shared<InstallArgs>();
  auto* install = cmd.add_subcommand("install", "Add lumo's hooks to a settings file of the host");
  add_install_options(*install, *install_args);
  routes->emplace_back(install, [install_args](const Streams& io) { return run_install(io, *install_args, true); });
  auto uninstall_args = std::make_shared<InstallArgs>();
  auto* uninstall = cmd.add_subcommand("uninstall", "Remove lumo's hooks from a settings file of the host");
  add_install_options(*uninstall, *uninstall_args);
  routes->emplace_back(uninstall,
                       [uninstall_args](const Streams& io) { return run_install(io, *uninstall_args, false); });
  return [routes](const Streams& io) {
    for (const auto& [sub, handler] : *routes) {
      if (sub->parsed()) return handler(io);
    }
    return kExitUsage;
  };
}

}  // namespace

Command hook_command() {
  return {"hook",
          {"run as a hook of the coding-agent host, or install those hooks",
           "hook (session-start | user-prompt-submit | post-tool-use | stop | wait | session-end)\n"
           "       lumo hook (install | uninstall) [--user | --project | --local] [--dry-run]",
           "  session-start        join the session's perch, export LUMO and LIVE, print who is online\n"
           "  user-prompt-submit   print the session's unread messages and mark them delivered\n"
           "  post-tool-use        after a tool call, give the next model call the messages\n"
           "                       that came meanwhile, marked delivered\n"
           "  stop                 hold the stop once when unread messages wait\n"
           "  wait                 at a stop, wait in the background for the session's mail;\n"
           "                       print it on standard error and exit 2, which wakes the\n"
           "                       session; exit 0 when the session ends or a newer wait\n"
           "                       of the same session takes over\n"
           "  session-end          leave the session's perch\n"
           "  install, uninstall   add or remove lumo's hooks in a settings file of the host:\n"
           "                       --user $CLAUDE_CONFIG_DIR/settings.json, else\n"
           "                       ~/.claude/settings.json (default), --project\n"
           "                       .claude/settings.json, --local .claude/settings.local.json;\n"
           "                       --dry-run shows the result without writing it; the hooks\n"
           "                       name this lumo by its absolute path\n",
           "  lumo hook install\n"
           "  lumo hook install --project --dry-run\n"
           "  lumo hook uninstall\n",
           "  CLAUDE_ENV_FILE     where session-start appends its export lines\n"
           "  CLAUDE_CONFIG_DIR   the host's user directory, for install --user\n",
           "  0  always for the hook events but wait (a problem is one line on standard error)\n"
           "  1  install or uninstall could not read or write the settings file\n"
           "  2  usage error; for wait: the session's messages are on standard error\n"},
          define_hook};
}

}  // namespace lumo::cli
