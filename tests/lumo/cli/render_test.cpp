// What the built `lumo` shows a person: honest sentences, tables aligned by
// what the terminal shows, nothing from the home that could steer the
// terminal, colour only where it is wanted, and failed writes reported.

#include <gtest/gtest.h>

#include <sstream>

#include "common/outcomes.hpp"
#include "common/util/sqlite.hpp"
#include "common/util/display.hpp"
#include "support/lumo_cli.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_home.hpp"
#include "support/spool_rows.hpp"
#include "support/terminal_run.hpp"

namespace lumo {
namespace {

namespace stdfs = std::filesystem;
using testing_support::Ran;
using testing_support::run_lumo;
using testing_support::ScopedEnv;

// Runs the built program on prepared perches and checks the text a person would read, through a
// pipe or on a pseudo-terminal. The two differ on purpose: colour, the prompt for input and the
// notice of a slow send depend on a terminal. Tests that need something the system lacks skip
// themselves, so a skip is not a failure.
class Render : public testing_support::ScratchHome {};

// A final newline gives no extra empty line, which lets a test compare the number of lines with
// the number of rows.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(Render, StopSaysWhatItFoundWithTheJsonUnchanged) {
  make_perch("alice", "listener", std::nullopt, true);
  // The last argument names the parent, so this perch lives under alice's "nested" directory and
  // not at the top level.
  make_perch("alice-avel", "avel", std::nullopt, true, "alice");
  struct Case {
    std::string id;
    std::string sentence;
  };
  const Case cases[] = {
      {"ghost", "nothing stopped: no perch named \"ghost\"\n"},
      {"alice-avel",
       "nothing stopped: \"alice-avel\" is a nested perch, and stop reaches only top-level perches (stop its "
       "parent instead)\n"},
      {"a/b", "nothing stopped: a perch id cannot hold \"/\", \"\\\", \":\", NUL or control characters, and this "
              "one holds \"/\"\n"},
      {"alice", "stopped alice\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The JSON run comes first, so "alice" is already stopped when the sentence is asked for and
    // is still reported as stopped. "--" ends the options, so the id is taken as an id whatever it
    // begins with.
    const Ran json = run_lumo({"stop", "--json", "--", c.id});
    // The JSON names the requested id even where nothing was stopped; only the sentence tells the
    // cases apart.
    EXPECT_EQ(json.out, to_json(StopOutcome{{c.id}, StopMode::Single}).value() + "\n");
    const Ran run = run_lumo({"stop", "--", c.id});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.sentence);
  }
  // The nested perch keeps its ready file through both the refused stop and the stop of its
  // parent.
  EXPECT_TRUE(stdfs::exists(lumery() / "alice" / "nested" / "alice-avel" / "ready"));
}

TEST_F(Render, SendToAnImpossibleIdNamesTheCharacters) {
  // Sending to such an id exits 1, whereas stopping one exits 0 with the same explanation.
  const Ran run = run_lumo({"send", "a:b", "hi"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "no perch can be named \"a:b\": a perch id cannot hold \"/\", \"\\\", \":\", NUL or control "
                     "characters, and this one holds \":\"\n");
}

TEST_F(Render, ListAlignsByDisplayWidth) {
  // Bytes, characters and columns differ here: the Japanese name has 9 bytes and 3 characters but
  // fills 6 columns, and the name with combining accents has 5 code points but fills 3. The emoji
  // fills 2 columns, so with the "x" it comes to 3.
  const std::vector<std::string> ids = {"abc", "\u65e5\u672c\u8a9e", "e\u0301te\u0301", "\U0001F600x"};
  for (const std::string& id : ids) make_perch(id, "listener", std::nullopt, false);
  const Ran run = run_lumo({"list"});
  ASSERT_EQ(run.status, 0);
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), ids.size() + 1) << run.out;
  EXPECT_TRUE(lines[0].starts_with("PERCH")) << lines[0];
  // The STATE column starts at the same terminal column on every line.
  const auto state_column = [](const std::string& line) {
    // The text before the found word is measured in columns, not bytes; none of the ids contains
    // "listener", so the match is the right one.
    const auto at = line.find(line.starts_with("PERCH") ? "STATE" : "listener");
    return display_width(line.substr(0, at));
  };
  // The widest cell is 6 columns, wider than the 5 of "PERCH", and a gap of two follows, so the
  // next column starts at 8.
  const std::size_t expected = display_width("\u65e5\u672c\u8a9e") + 2;
  for (const std::string& line : lines) EXPECT_EQ(state_column(line), expected) << line;
}

TEST_F(Render, HumanOutputEscapesWhatCouldSteerTheTerminal) {
#ifdef _WIN32
  GTEST_SKIP() << "file names cannot hold control characters on Windows";
#endif
  // The first name holds the sequence that clears a screen, the second the character that reverses
  // the direction of text.
  make_perch("clear\x1b[2J", "listener", std::nullopt, true);
  make_perch("rtl\u202Eevil", "listener", std::nullopt, false);
  const Ran listed = run_lumo({"list"});
  EXPECT_NE(listed.out.find("clear\\x1b[2J"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("rtl\\u202eevil"), std::string::npos) << listed.out;
  const Ran checked = run_lumo({"doctor"});
  for (const Ran* run : {&listed, &checked}) {
    EXPECT_EQ(run->out.find('\x1b'), std::string::npos);
    EXPECT_EQ(run->out.find("\u202E"), std::string::npos);
  }
  const Ran json = run_lumo({"list", "--json"});
  EXPECT_NE(json.out.find("clear\\u001b[2J"), std::string::npos) << "JSON keeps its own escaping";
}

TEST_F(Render, ColourFollowsTheOptionTheEnvironmentAndTheTerminal) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // An absent value removes the variable, while an empty string sets it to nothing; the NO_COLOR
    // rows depend on the difference.
    std::optional<std::string> no_color, force, term;
    bool on_terminal;
    bool coloured;
  };
  // The option wins over the environment: "never" holds even with CLICOLOR_FORCE set to 1. Forcing
  // colours a pipe unless its value is 0, and an empty NO_COLOR counts as not set. The option is
  // accepted before or after the command, joined by "=" or as a separate word.
  const Case cases[] = {
      {"pipe", {"doctor"}, {}, {}, "xterm", false, false},
      {"pipe, always", {"--color=always", "doctor"}, {}, {}, "xterm", false, true},
      {"pipe, forced", {"doctor"}, {}, "1", "xterm", false, true},
      {"pipe, forced with 0", {"doctor"}, {}, "0", "xterm", false, false},
      {"terminal", {"doctor"}, {}, {}, "xterm", true, true},
      {"terminal, NO_COLOR", {"doctor"}, "1", {}, "xterm", true, false},
      {"terminal, empty NO_COLOR", {"doctor"}, "", {}, "xterm", true, true},
      {"terminal, dumb", {"doctor"}, {}, {}, "dumb", true, false},
      {"terminal, never", {"doctor", "--color", "never"}, {}, "1", "xterm", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv no_color("NO_COLOR", c.no_color);
    ScopedEnv force("CLICOLOR_FORCE", c.force);
    ScopedEnv term("TERM", c.term);
    std::optional<Ran> run = c.on_terminal ? testing_support::run_lumo_on_terminal(c.args) : run_lumo(c.args);
    // The pipe rows come first, so they are checked even where there is no pseudo-terminal.
    if (!run) GTEST_SKIP() << "no pseudo-terminal on this system";
    // Foreground colours 30 to 37 begin with these three characters, so this looks for colour
    // itself.
    EXPECT_EQ(run->out.find("\x1b[3") != std::string::npos, c.coloured) << run->out;
    EXPECT_NE(run->out.find(" passed, "), std::string::npos);
  }
}

TEST_F(Render, SendOnATerminalSaysItReadsStandardInput) {
  stdfs::create_directories(lumery() / "alice");
  const auto run = testing_support::run_lumo_on_terminal({"send", "--from", "bob", "alice"}, "typed words\n");
  if (!run) GTEST_SKIP() << "no pseudo-terminal on this system";
  EXPECT_EQ(run->status, 0) << run->out;
  // The hint is looked for in out because a terminal shows both streams together; the piped run
  // below checks err instead.
  EXPECT_NE(run->out.find("lumo: reading the message from standard input until end of file"), std::string::npos)
      << run->out;
  // Read before the piped send adds a second row. The newline that ended the typed line is not
  // part of the body.
  EXPECT_EQ(testing_support::spool_bodies(lumery() / "alice"), std::vector<std::string>{"typed words"});
  EXPECT_EQ(run_lumo({"send", "alice"}, "piped").err, "") << "no hint when the input is not a terminal";
}

TEST_F(Render, DoctorNamesTheRepairOnlyWhenSomethingCanBeRepaired) {
  const std::string hint = "run \"lumo doctor --fix\"";
  // A new home already has failing checks, so a failure alone must not bring up the hint.
  EXPECT_EQ(run_lumo({"doctor"}).out.find(hint), std::string::npos);
  // The perch claims to be ready under the pid of a process that has ended, which is something
  // doctor can repair.
  make_perch("gone", "listener", testing_support::reaped_pid(), true);
  EXPECT_NE(run_lumo({"doctor"}).out.find(hint), std::string::npos);
  EXPECT_EQ(run_lumo({"doctor", "--fix"}).out.find(hint), std::string::npos);
  EXPECT_EQ(run_lumo({"doctor"}).out.find(hint), std::string::npos) << "the repair was made";
}

TEST_F(Render, ASendWaitingOnALockedSpoolSaysSoOnATerminal) {
  const stdfs::path dir = lumery() / "alice";
  stdfs::create_directories(dir);
  // The first send creates the spool database that is opened and locked below.
  ASSERT_EQ(run_lumo({"send", "alice", "first"}).status, 0);
  auto holder = sqlite::Database::open(dir / "spool.db");
  ASSERT_TRUE(holder.has_value());
  // An exclusive transaction keeps other connections from writing, so the next send has to wait.
  ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE").has_value());
  const auto run = testing_support::run_lumo_on_terminal({"send", "alice", "second"});
  // The lock is released before the possible skip and before the third send, which would otherwise
  // wait too.
  ASSERT_TRUE(holder->exec("ROLLBACK").has_value());
  if (!run) GTEST_SKIP() << "no pseudo-terminal on this system";
  EXPECT_NE(run->out.find("lumo: still sending to alice: its agent is slow to answer, or another process holds its spool locked"),
            std::string::npos)
      << run->out;
  EXPECT_EQ(run_lumo({"send", "alice", "third"}).err, "") << "no notice for a quick send";
}

TEST_F(Render, AFailedWriteOfStandardOutputIsACommandError) {
  const auto run = testing_support::run_lumo_writing_to({"list", "--json"}, "/dev/full");
  // On Linux, writes to /dev/full fail as if the disk were full, so the program sees the error
  // when its output is written out.
  if (!run || !stdfs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  EXPECT_EQ(run->status, 1);
  EXPECT_EQ(run->err, "lumo: could not write to standard output\n");
}

TEST_F(Render, AZetHomeThatIsNotUnicodeIsAnErrorNotTheDefaultHome) {
#ifdef _WIN32
  GTEST_SKIP() << "the environment holds Unicode text on Windows";
#endif
  // A leading 0xff makes the path invalid UTF-8 although the rest of it is usable.
  ScopedEnv zet("ZET_HOME", std::string("\xff") + (root() / "zet").string());
  // With XDG_DATA_HOME unset the default home would be created under this directory, so its
  // absence at the end shows that the program did not fall back to it.
  ScopedEnv home("HOME", (root() / "h").string());
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  const Ran run = run_lumo({"list"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "lumo: Failed to create ZET_HOME directory: ZET_HOME is not valid Unicode\n");
  EXPECT_FALSE(stdfs::exists(root() / "h"));
}

}  // namespace
}  // namespace lumo
