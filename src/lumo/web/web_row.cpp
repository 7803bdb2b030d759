// The command-line row of `lumo web`: a live page on loopback for the person
// at this machine, who watches the perches and writes to them from a perch
// of their own.

#include <charconv>
#include <filesystem>
#include <system_error>

#include "common/membership.hpp"
#include "common/platform/desktop.hpp"
#include "common/platform/interrupt.hpp"
#include "common/platform/process.hpp"
#include "common/util/display.hpp"
#include "lumo/cli/cli_command.hpp"
#include "lumo/web/server.hpp"

namespace lumo::cli {
namespace {

// The whole text has to be a plain decimal number. std::from_chars skips no spaces and, for an
// unsigned type, takes no sign, so " 80", "+80" and "-1" fail at once. "80x" parses as 80 but
// stops before the x, which the comparison with the end of the text catches. The value is read
// into 32 bits so that 70000 arrives intact and fails the range test, while a number too big even
// for that comes back as an error in ec.
Result<std::uint16_t> parse_port(const std::string& text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return fail("--port takes a port number from 0 to 65535, not " + quoted_for_terminal(text));
  }
  return static_cast<std::uint16_t>(value);
}

// The options are parsed after this function has returned, so the handler shares ownership of args
// with nobody else left to keep them alive. It holds cmd by reference, so the command must outlive
// the handler.
Handler define_web(CLI::App& cmd) {
  struct Args {
    std::string port = "0";
    bool open = false;
    std::string as;
  };
  auto args = std::make_shared<Args>();
  cmd.add_option("--port", args->port);
  cmd.add_flag("--open", args->open);
  cmd.add_option("--as", args->as);
  return [args, &cmd](const Streams& io) {
    const auto port = parse_port(args->port);
    if (!port) return usage_error(io, port.error().message);
    std::string id;
    // Counting the option, rather than testing for an empty string, keeps an empty name given by
    // hand from being replaced by the login name: it goes through the same check as any other.
    if (cmd.count("--as") > 0) {
      id = args->as;
    } else if (const auto user = platform::user_name()) {
      id = *user;
    } else {
      return usage_error(io, "the system names no user for this process; name your perch with --as NAME");
    }
    // A login name need not be a valid perch id. The hint about --as is added when the name came
    // from the system, since someone who used --as knows of it.
    if (const auto checked = check_perch_id(id); !checked) {
      return usage_error(io, quoted_for_terminal(id) + " is not a perch id: " + checked.error().message +
                                 (cmd.count("--as") > 0 ? "" : "; name your perch with --as NAME"));
    }
    auto home = command_home();
    if (!home) return report_error(io, home.error());
    if (auto made = init_home(*home); !made) return report_error(io, made.error());
    const Perch perch = locate_perch(*home, id).perch;
    // A perch someone already holds (the person's own shell) is served as it
    // is; otherwise the page holds it for as long as it runs.
    bool joined = false;
    if (!perch_is_live(perch.dir)) {
      JoinRequest request;
      request.mode = "web";
      request.pid = platform::current_pid();
      std::error_code ec;
      // The form that takes an error code does not throw. A working directory that cannot be read
      // leaves the request without one, and the join goes ahead.
      if (const auto cwd = std::filesystem::current_path(ec); !ec) request.cwd = fs::path_text(cwd);
      if (auto taken = join_perch(*home, perch, request); !taken) return report_error(io, taken.error());
      joined = true;
    }
    // This comes before serve() so that an interrupt makes it return, and control reaches
    // leave_perch below.
    platform::catch_stop_requests();
    web::ServeOptions options{*port, args->open};
    auto served = web::serve(
        *home, perch, options,
        [&](const web::Served& at) {
          io.out << "lumo web: the page of " << escape_for_terminal(perch.id) << " (Ctrl-C to stop)\n  "
                 << at.address << "\n";
          if (!at.also.empty()) io.out << "  " << at.also << "\n";
          // serve() does not return while the page runs, so without a flush the address could sit
          // in a buffer when the output is a pipe.
          io.out.flush();
        },
        [&](const std::string& text) {
          io.err << "lumo web: " << escape_for_terminal(text) << "\n";
          io.err.flush();
        });
    // Leaving comes before the result is looked at, so a failed serve() gives the perch back too.
    // A perch that was already held stays held, and a failure to leave does not change the exit
    // status.
    if (joined) (void)leave_perch(*home, perch);
    if (!served) return report_error(io, served.error());
    return flushed(io) ? kExitOk : kExitFailure;
  };
}

}  // namespace

Command web_command() {
  return {"web",
          {"a live page on loopback: watch the perches and write to them from a browser",
           "web [--port N] [--open] [--as NAME]",
           "  --port N    listen at port N of 127.0.0.1 and ::1 (default: one the system picks)\n"
           "  --open      show the page in the desktop's web browser\n"
           "  --as NAME   the person's own perch, which sends, replies and acknowledges\n"
           "              (default: the user's login name); held while the page runs\n",
           "  lumo web --open\n"
           "  lumo web --port 8765 --as alice\n",
           "",
           "  0  the page was stopped (an interrupt or termination request)\n"
           "  1  no loopback address could be listened on, or the perch could not be taken\n"
           "  2  usage error\n"},
          define_web};
}

}  // namespace lumo::cli
