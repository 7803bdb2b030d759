// End-to-end tests of the built `lumo` program against a scratch home.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/outcomes.hpp"
#include "common/spool.hpp"
#include "lumo/doctor/doctor.hpp"
#include "common/core/list.hpp"
#include "support/lumo_cli.hpp"
#include "support/one_call.hpp"
#include "support/program_search.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_home.hpp"
#include "support/spool_rows.hpp"

namespace lumo {
namespace {

using testing_support::once;

namespace stdfs = std::filesystem;
using testing_support::ScopedEnv;

using testing_support::Ran;

// Runs the built program as a user would and compares its exit status and both output streams.
// Expected JSON comes from calling the library in this process on the same scratch home, so the
// tests hold the program to the library's own serialisation rather than to copied text.
class Cli : public testing_support::ScratchHome {
 protected:
  // Without `input` the program is given no text for standard input; an empty string is a
  // different case, an input that is there but empty.
  static Ran lumo(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    return testing_support::run_lumo(std::move(args), std::move(input));
  }

  // (sender, body) of every row of a perch's spool, in order.
  std::vector<std::pair<std::string, std::string>> spooled(const std::string& id) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (auto& row : testing_support::spool_rows(lumery() / id)) rows.emplace_back(row.from_id, row.body);
    return rows;
  }

  template <class Outcome>
  static std::string json_line(const Outcome& outcome) {
    // The program ends its JSON with one newline, which to_json does not add.
    return to_json(outcome).value() + "\n";
  }
};

TEST_F(Cli, SendStatusesAndJson) {
  // A bare directory is enough to be a perch that can be sent to; with no process behind it,
  // messages are queued.
  stdfs::create_directories(lumery() / "idle");
  struct Case {
    std::vector<std::string> args;
    int status;
    SendOutcome outcome;
  };
  // The words of a message are joined with single spaces and keep their own: "hello", "  big" and
  // "world" give "hello   big world", one joining space plus two. " " and "\t" join to white space
  // only, which counts as empty.
  const Case cases[] = {
      {{"send", "--json", "ghost", "hello"}, 1, {"ghost", SendStatus::NoPerch, false}},
      {{"send", "--json", "idle", " ", "\t"}, 1, {"idle", SendStatus::EmptyMessage, false}},
      {{"send", "--json", "idle", "hello", "  big", "world"}, 0, {"idle", SendStatus::Queued, true}},
      {{"send", "--json", "a/b", "x"}, 1, {"a/b", SendStatus::NoPerch, false}},
  };
  for (const Case& c : cases) {
    const Ran run = lumo(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[2];
    EXPECT_EQ(run.out, json_line(c.outcome));
    // With --json a refusal is part of the outcome on standard output, so standard error stays
    // empty even with status 1.
    EXPECT_EQ(run.err, "");
  }
  // A single row shows that none of the refused sends stored anything.
  EXPECT_EQ(spooled("idle"), (std::vector<std::pair<std::string, std::string>>{{"", "hello   big world"}}));
}

TEST_F(Cli, SendReadsStandardInputAndDefaultsTheSenderToLumo) {
  stdfs::create_directories(lumery() / "idle");
  {
    ScopedEnv sender("LUMO", "me");
    // White space around the whole input is cut, so the two leading spaces and the last newline
    // go, while the newline between the lines stays.
    const Ran run = lumo({"send", "idle"}, "  line one\nline two\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "idle is not running; queued in its spool\n");
  }
  {
    ScopedEnv sender("LUMO", "not/valid");
    const Ran refused = lumo({"send", "idle", "second"});
    EXPECT_EQ(refused.status, 2) << "a $LUMO that is not a perch id never sends without a sender";
    EXPECT_NE(refused.err.find("$LUMO"), std::string::npos) << refused.err;
    // Declared inside the same block, this overrides the bad value set above it; the two are
    // destroyed in reverse order at the closing brace.
    ScopedEnv unset("LUMO", std::nullopt);
    EXPECT_EQ(lumo({"send", "idle", "second"}).status, 0) << "without $LUMO the message has no sender";
  }
  {
    ScopedEnv sender("LUMO", "me");
    // $LUMO is valid here, so status 2 shows that an explicit empty --from is refused and does not
    // fall back to the environment.
    EXPECT_EQ(lumo({"send", "--from", "", "idle", "third"}).status, 2) << "an empty sender is not a perch id";
  }
  // Two rows: the refused "second" and the refused "third" left no trace, and the stored "second"
  // came from the run without $LUMO.
  EXPECT_EQ(spooled("idle"), (std::vector<std::pair<std::string, std::string>>{
                                 {"me", "line one\nline two"}, {"", "second"}}));
}

TEST_F(Cli, ListAndDoctorJsonMatchTheLibrary) {
  testing_support::LiveChild agent;
  make_perch("a", "listener", agent.pid(), true);
  make_perch("b", "live", agent.pid(), false);
  // Gives perch b a waiting message, so the two listings compare more than empty spools.
  ASSERT_TRUE(enqueue_message(once(perch_of("b").dir), "x", "y").has_value());

  const Ran listed = lumo({"list", "--json"});
  EXPECT_EQ(listed.status, 0);
  // Both sides read the same home, so nothing may change it between the run and this library call.
  EXPECT_EQ(listed.out, json_line(list(zet(), {}).value()));

  ASSERT_TRUE(doctor(zet(), false).has_value());  // settles the directories the first run creates
  Ran checked = lumo({"doctor", "--json"});
  EXPECT_EQ(checked.out, json_line(doctor(zet(), false).value()));
  EXPECT_EQ(checked.status, 1) << "pulses and logs_latest are missing: a fail row";

  // Skips only the rest of this test: the comparisons with the library above have already run by
  // now.
  if (!testing_support::can_run_program("git")) {
    GTEST_SKIP() << "no git program on the search path: the tracked directory check fails";
  }
  // The doctor reads and creates nothing: the whole layout is made here.
  for (const std::string_view dir : kLayoutDirs) stdfs::create_directories(home() / std::string(dir));
  // With every layout directory in place and git available no row fails, which turns the status
  // from 1 to 0.
  checked = lumo({"doctor"});
  EXPECT_EQ(checked.status, 0) << checked.out;
  EXPECT_NE(checked.out.find("[pass] zet layout: all subdirectories present at "), std::string::npos);
  EXPECT_TRUE(checked.out.ends_with(" failed\n"));
  EXPECT_EQ(checked.out.find('\x1b'), std::string::npos) << "no colour when not a terminal";
}

TEST_F(Cli, StopForms) {
  make_perch("p", "listener", 0, true);
  Ran run = lumo({"stop", "--json", "p"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, json_line(StopOutcome{{"p"}, StopMode::Single}));
  // Stopping takes away the ready file, while the perch directory stays.
  EXPECT_FALSE(stdfs::exists(lumery() / "p" / "ready"));

  run = lumo({"stop", "--all", "--json"});
  EXPECT_EQ(run.status, 0);
  // The perch is named again although it was stopped above: --all reports it without needing its
  // ready file.
  EXPECT_EQ(run.out, json_line(StopOutcome{{"p"}, StopMode::All}));

  run = lumo({"stop"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "lumo: stop needs the id of a perch, or --all\n");
}

// Status 2 marks a command line that cannot be understood, apart from status 1 for a well-formed
// command that could not be carried out. The cases cover no command, an unknown command, a missing
// operand, an unknown option, a surplus operand and an option without its value.
TEST_F(Cli, UsageErrorsExitTwoWithNothingOnStandardOutput) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"bogus"}, {"send"}, {"list", "--frobnicate"}, {"doctor", "extra"}, {"send", "--from"},
  };
  for (const auto& args : cases) {
    const Ran run = lumo(args);
    // The first case has no arguments, so args[0] may only be read after the check for empty.
    EXPECT_EQ(run.status, 2) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err, "");
  }
}

TEST_F(Cli, TextThatIsNotUtf8IsRefusedBeforeAnythingIsStored) {
  stdfs::create_directories(lumery() / "idle");
  // One case for each way text comes in: an argument, standard input and the sender. The byte ff
  // never occurs in UTF-8, and c3 opens a two-byte sequence that is cut off here.
  for (const auto& [args, input] : std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>>{
           {{"send", "idle", "bad\xff"}, std::nullopt},
           {{"send", "idle"}, "bad\xc3"},
           {{"send", "--from", "\xff", "idle", "x"}, std::nullopt},
       }) {
    const Ran run = lumo(args, input);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.ends_with("is not valid UTF-8 text\n")) << "[" << run.err << "]";
  }
  // The database file does not even exist, so the refusal came before the spool was opened.
  EXPECT_FALSE(stdfs::exists(lumery() / "idle" / "spool.db"));
}

TEST_F(Cli, HelpAndVersion) {
  const Ran version = lumo({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("lumo ") + LUMO_VERSION + "\n");
  // `send` alone is a usage error, so the second case also shows that --help wins over the missing
  // operand.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--help"}, {"send", "--help"}}) {
    const Ran help = lumo(args);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage"), std::string::npos);
  }
}

// Reading a home that is not there yet creates none of it: the doctor then
// still finds the lumery missing. Only a command that must write makes it.
TEST_F(Cli, ReadsOnAFreshHomeCreateNothing) {
  // Without this a $LUMO from the surrounding environment could change what the commands do.
  ScopedEnv lumo_id("LUMO", std::nullopt);
  // The send belongs here because its target has no perch: it is refused, so there is nothing to
  // write.
  const std::vector<std::vector<std::string>> reads = {
      {"list"},       {"list", "--json"},          {"doctor", "--json"},   {"inbox", "x"},
      {"inbox", "--peek", "x"}, {"status", "--from", "x"}, {"group", "list"}, {"stop", "--all"},
      {"send", "nobody", "hello"},
  };
  for (const auto& args : reads) {
    (void)lumo(args, "");
    // Checked after every command, so a failure names the first one that created the home.
    // Statuses are ignored, as some of these commands may rightly fail.
    EXPECT_FALSE(stdfs::exists(home())) << args[0] << " made the home";
  }
  const Ran doctor = lumo({"doctor", "--json"});
  EXPECT_NE(doctor.out.find(R"({"name":"zet layout","status":"fail","detail":"missing: lumery)"), std::string::npos)
      << doctor.out;

  // Joining has to write, so it is the command that brings the lumery into being; the doctor must
  // then stop reporting it as missing.
  ASSERT_EQ(lumo({"join", "--pid", "1", "alice"}).status, 0);
  EXPECT_TRUE(stdfs::is_directory(lumery() / "alice"));
  EXPECT_EQ(lumo({"doctor", "--json"}).out.find("missing: lumery"), std::string::npos);
}

TEST_F(Cli, LayoutErrorsAreReportedOnStandardError) {
  testing_support::write_file(root() / "file", "x");
  // The home is placed beneath a regular file, so creating the directory fails whatever rights the
  // user running the tests has.
  ScopedEnv home("ZET_HOME", (root() / "file" / "zet").string());
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"list"}, {"doctor", "--json"}, {"send", "p", "x"}, {"stop", "--all"}}) {
    const Ran run = lumo(args);
    EXPECT_EQ(run.status, 1) << args[0];
    // Holds for the --json case too: a failure before any outcome exists leaves standard output
    // empty instead of holding partial JSON.
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("lumo: Failed to create ZET_HOME directory: ")) << run.err;
  }
}

}  // namespace
}  // namespace lumo
