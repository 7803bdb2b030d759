// `lumo top` through the built program: one frame for scripts (--once), and
// the live view driven in a terminal multiplexer.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/process.hpp"
#include "common/platform/spawn.hpp"
#include "common/spool.hpp"
#include "lumo/top/top.hpp"
#include "support/lumo_cli.hpp"
#include "support/one_call.hpp"
#include "support/platform_facts.hpp"
#include "support/program_search.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

using testing_support::once;

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::run_lumo;
using testing_support::ScopedEnv;

constexpr std::int64_t kNow = 1'800'000'000;

// A row written as any agent could write it, with the time it says.
void put_message(const stdfs::path& dir, const std::string& from, const std::string& body, std::int64_t created_at,
                 std::int64_t delivered = 0, std::int64_t acknowledged = 0, std::int64_t sent_ms = 0) {
  ASSERT_TRUE(enqueue_message(once(dir), "seed", "seed"));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir / "spool.db").string().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO messages (from_id, body, created_at, delivered, acknowledged, sent_ms) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(stmt, 1, from.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, body.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(stmt, 3, created_at);
  sqlite3_bind_int64(stmt, 4, delivered);
  sqlite3_bind_int64(stmt, 5, acknowledged);
  sqlite3_bind_int64(stmt, 6, sent_ms);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  sqlite3_finalize(stmt);
  sqlite3_exec(db, "DELETE FROM messages WHERE from_id = 'seed'", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

class TopOnce : public testing_support::ScratchHome {};

// A scripted home at a fixed moment: the rows (running and stopped agents,
// a wide-character id, pending counts and the three ages), the strip of the
// last messages with their state words, and everything from the home escaped.
TEST_F(TopOnce, FrameOfAScriptedHomeIsExact) {
  testing_support::LiveChild agent;
  const auto alice = make_perch("alice", "live", agent.pid(), true);
  const auto bob = make_perch("bob", "listener", testing_support::reaped_pid(), false);
  const auto wide = make_perch("\xe6\x97\xa5\xe6\x9c\xac", "capsule", agent.pid(), true);  // 日本
  put_message(alice, "bob", "build is green\nsecond line", kNow - 125);
  put_message(alice, "\xe6\x97\xa5\xe6\x9c\xac", "seen already", kNow - 30, 1);
  put_message(bob, "alice", "ok\x1b[31m red?", kNow - 7200, 1, 1);
  put_message(bob, "alice", "still waiting", kNow - 3 * 86400);
  const ScopedEnv now("LUMO_NOW", std::to_string(kNow));
  const ScopedEnv no_colour("NO_COLOR", "1");
  const auto ran = run_lumo({"top", "--once"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out,
            "lumo top: 3 perches, 2 running, 2 pending\n"
            "  PERCH  STATE      AGENT        PENDING   UNREAD       IN      OUT\n"
            "  alice  live       running            1       2m      30s       2h\n"
            "  bob    listener   not running        1       3d       2h       2m\n"
            "  \xe6\x97\xa5\xe6\x9c\xac   capsule    running            0        -        -      30s\n"
            "\n"
            "RECENT\n"
            "30s  \xe6\x97\xa5\xe6\x9c\xac \xe2\x86\x92 alice  delivered    seen already\n"
            "2m   bob \xe2\x86\x92 alice  stored       build is green\n"
            "2h   alice \xe2\x86\x92 bob  acknowledged ok\\x1b[31m red?\n"
            "3d   alice \xe2\x86\x92 bob  stored       still waiting\n");
  // The same frame again, now from the counts the first look proved.
  EXPECT_EQ(run_lumo({"top", "--once"}).out, ran.out);
}

// A thread is in the order its senders sent it, by their clocks, where the
// rows tell it (a message queued by its sender arrives late but belongs where
// it was sent), else by the second a row was stored; its ages are since
// then, and a short thread keeps the newest in that order, not by arrival.
TEST_F(TopOnce, AThreadIsInTheSendersOrder) {
  const auto a = make_perch("a", "listener", testing_support::reaped_pid(), false);
  const auto b = make_perch("b", "listener", testing_support::reaped_pid(), false);
  //            spool  from  body  stored at    sent by the sender's clock
  put_message(a, "b", "b1", kNow - 100, 0, 0, (kNow - 300) * 1000);
  put_message(a, "b", "b3", kNow - 50);
  put_message(b, "a", "a2", kNow - 10, 1, 0, (kNow - 200) * 1000);
  put_message(b, "a", "a4", kNow - 60, 0, 0, (kNow - 40) * 1000 + 500);
  SpoolCache cache;
  const auto view = look_at_home(zet(), cache, kNow);
  ASSERT_TRUE(view) << view.error().message;
  ASSERT_EQ(view->perches.size(), 2u);
  ASSERT_EQ(view->perches[0].id, "a");

  const auto order = [](const std::vector<TopMessage>& thread) {
    std::string text;
    for (const TopMessage& m : thread) text += m.first_line + " ";
    return text;
  };
  const auto whole = thread_of(*view, 0, 10);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(order(*whole), "b1 a2 b3 a4 ");
  const auto newest = thread_of(*view, 0, 2);
  ASSERT_TRUE(newest) << newest.error().message;
  EXPECT_EQ(order(*newest), "b3 a4 ");

  TopScreen screen{.selected = 0, .thread = true, .thread_messages = *whole};
  EXPECT_EQ(top_frame(*view, screen, kNow, FrameSize{60, 0}, false, false),
            (std::vector<std::string>{"thread of a (4 messages, oldest first)",
                                      "5m   b \xe2\x86\x92 a  stored       b1",
                                      "3m   a \xe2\x86\x92 b  delivered    a2",
                                      "50s  b \xe2\x86\x92 a  stored       b3",
                                      "40s  a \xe2\x86\x92 b  stored       a4"}));
}

// A frame for a script is plain text: no screen control and no colour when
// standard output is not a terminal, even when an id holds an escape.
TEST_F(TopOnce, ScriptFramesCarryNoTerminalControl) {
  testing_support::LiveChild agent;
  const auto dir = make_perch("esc", "listener", agent.pid(), true);
  put_message(dir, "x\x1b]0;title\x07", "body", kNow - 1);
  const ScopedEnv now("LUMO_NOW", std::to_string(kNow));
  const ScopedEnv colour("NO_COLOR", std::nullopt);
  const auto ran = run_lumo({"top", "--once"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out.find('\x1b'), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("x\\x1b]0;title\\x07 \xe2\x86\x92 esc"), std::string::npos) << ran.out;
  const auto painted = run_lumo({"--color=always", "top", "--once"});
  EXPECT_NE(painted.out.find("\x1b[32mrunning"), std::string::npos) << painted.out;
}

// Without a terminal the live view does not start: it says to use --once,
// and writes nothing to the pipe it was given (no screen control to give
// back for a screen it never took).
TEST_F(TopOnce, TheLiveViewWithoutATerminalSaysSoAndWritesNothing) {
  make_perch("solo", "listener", testing_support::reaped_pid(), false);
  const auto ran = run_lumo({"top"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_NE(ran.err.find("top needs a terminal"), std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find("use --once"), std::string::npos) << ran.err;
}

// `list --json` says the same, byte for byte, whether its counts came from
// the spools or from the counts file, and after a change the file cannot prove.
TEST_F(TopOnce, ListJsonIsTheSameColdWarmAndAfterAChange) {
  for (int i = 0; i < 40; ++i) {
    const auto dir = make_perch("p" + std::to_string(i), "listener", testing_support::reaped_pid(), false);
    for (int m = 0; m < i % 3; ++m) ASSERT_TRUE(enqueue_message(once(dir), "a", "m"));
  }
  // The counts file lumo makes is private; under wine such a file cannot be
  // removed again, so there the test starts from one of its own (not a
  // counts file: ignored), which lumo replaces.
  if (!testing_support::files_have_permission_bits()) testing_support::write_file(lumery() / ".spool-counts", "");
  const auto cold = run_lumo({"list", "--json"});
  ASSERT_EQ(cold.status, 0) << cold.err;
  ASSERT_TRUE(stdfs::exists(lumery() / ".spool-counts"));
  ASSERT_NE(testing_support::read_file(lumery() / ".spool-counts"), "");
  if (testing_support::files_have_permission_bits()) {
    EXPECT_EQ(stdfs::status(lumery() / ".spool-counts").permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write);
  }
  EXPECT_EQ(run_lumo({"list", "--json"}).out, cold.out);
  stdfs::remove(lumery() / ".spool-counts");
  EXPECT_EQ(run_lumo({"list", "--json"}).out, cold.out);
  ASSERT_TRUE(enqueue_message(once(lumery() / "p0"), "a", "new"));
  const auto changed = run_lumo({"list", "--json"});
  EXPECT_NE(changed.out, cold.out);
  EXPECT_NE(changed.out.find(R"({"id":"p0","pending":1,)"), std::string::npos) << changed.out;
}

// ---- the live view in tmux ----------------------------------------------------

class TopLive : public testing_support::ScratchHome {
 protected:
  void SetUp() override {
    ScratchHome::SetUp();
    socket_ = "lumo-top-" + std::to_string(testing_support::own_pid());
  }
  void TearDown() override {
    (void)tmux({"kill-server"});
    ScratchHome::TearDown();
  }

  platform::RunOutput tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"-L", socket_, "-f", "/dev/null"});
    auto ran = platform::run_program({"tmux", std::move(args), std::nullopt, 10s, true});
    return ran ? *ran : platform::RunOutput{};
  }

  std::string screen() { return tmux({"capture-pane", "-p", "-t", "top"}).out; }

  // Waits up to ten seconds for the screen to hold `text`.
  bool shows(const std::string& text) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // A format of the pane's state ("#{alternate_on}", "#{cursor_flag}").
  std::string pane(const std::string& format) {
    std::string out = tmux({"display-message", "-p", "-t", "top", format}).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  // Waits up to ten seconds for the pane's `format` to read `value`.
  bool pane_becomes(const std::string& format, const std::string& value) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (pane(format) == value) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string socket_;
};

TEST_F(TopLive, FollowsTheHomeAndTheKeysAndGivesTheTerminalBack) {
  if (!testing_support::can_run_program("tmux")) GTEST_SKIP() << "no tmux program on the search path";
  testing_support::LiveChild agent;
  const auto first = make_perch("a-first", "listener", agent.pid(), true);
  const auto second = make_perch("a-second", "listener", agent.pid(), true);
  put_message(second, "a-first", "question for the second", std::chrono::duration_cast<std::chrono::seconds>(
                                                                std::chrono::system_clock::now().time_since_epoch())
                                                                    .count() - 60);
  for (int i = 0; i < 1000; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "p%04d", i);
    make_perch(id, "listener", testing_support::reaped_pid(), false);
  }
  const std::string command = "env ZET_HOME='" + home().string() + "' NO_COLOR=1 '" + LUMO_BINARY +
                              "' top; echo \"top ended $?\"; stty -a; sleep 60";
  ASSERT_TRUE(tmux({"new-session", "-d", "-s", "top", "-x", "80", "-y", "24", command}).success);
  ASSERT_TRUE(shows("lumo top: 1002 perches, 2 running, 1 pending")) << screen();

  // A message arrives: the row of the perch changes without a key.
  ASSERT_TRUE(run_lumo({"send", "--from", "a-second", "a-first", "hello"}).status == 0);
  ASSERT_TRUE(shows("lumo top: 1002 perches, 2 running, 2 pending")) << screen();
  EXPECT_NE(screen().find("hello"), std::string::npos) << screen();

  // Down to the second perch, and its thread: both directions, in order.
  ASSERT_TRUE(tmux({"send-keys", "-t", "top", "Down"}).success);
  ASSERT_TRUE(shows("> a-second")) << screen();
  ASSERT_TRUE(tmux({"send-keys", "-t", "top", "Enter"}).success);
  ASSERT_TRUE(shows("thread of a-second (2 messages")) << screen();
  const std::string thread = screen();
  const auto question = thread.find("a-first \xe2\x86\x92 a-second");
  const auto answer = thread.find("a-second \xe2\x86\x92 a-first");
  ASSERT_NE(question, std::string::npos) << thread;
  ASSERT_NE(answer, std::string::npos) << thread;
  EXPECT_LT(question, answer) << thread;
  ASSERT_TRUE(tmux({"send-keys", "-t", "top", "Escape"}).success);
  ASSERT_TRUE(shows("> a-second  listener")) << screen();

  // A larger window: the frame takes all of it, keys on the last row.
  ASSERT_TRUE(tmux({"resize-window", "-t", "top", "-x", "100", "-y", "30"}).success);
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    const std::string shown = screen();
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < shown.size();) {
      const auto eol = shown.find('\n', at);
      lines.push_back(shown.substr(at, eol - at));
      at = eol == std::string::npos ? shown.size() : eol + 1;
    }
    if (lines.size() >= 30 && lines[29].starts_with("q quit")) break;
    std::this_thread::sleep_for(50ms);
  }
  const std::string resized = screen();
  EXPECT_NE(resized.find("q quit"), std::string::npos) << resized;
  EXPECT_NE(resized.find("p0019"), std::string::npos) << "the taller window shows more rows:\n" << resized;

  // q ends it; the shell's screen is back, and the terminal reads lines again.
  ASSERT_TRUE(tmux({"send-keys", "-t", "top", "q"}).success);
  ASSERT_TRUE(shows("top ended 0")) << screen();
  const std::string after = screen();
  EXPECT_EQ(after.find("lumo top:"), std::string::npos) << "the alternate screen was not left:\n" << after;
  EXPECT_NE(after.find(" icanon"), std::string::npos) << after;
  EXPECT_NE(after.find(" echo"), std::string::npos) << after;
}

TEST_F(TopLive, AHangUpEndsTheViewAndRestoresTheTerminal) {
  if (!testing_support::can_run_program("tmux")) GTEST_SKIP() << "no tmux program on the search path";
  make_perch("solo", "listener", testing_support::reaped_pid(), false);
  const std::string command = "env ZET_HOME='" + home().string() + "' '" + LUMO_BINARY +
                              "' top </dev/tty & pid=$!; sleep 1; kill -HUP $pid; wait $pid; echo \"top ended $?\"; "
                              "stty -a; sleep 60";
  ASSERT_TRUE(tmux({"new-session", "-d", "-s", "top", "-x", "80", "-y", "24", command}).success);
  ASSERT_TRUE(shows("top ended")) << screen();
  const std::string after = screen();
  EXPECT_NE(after.find(" icanon"), std::string::npos) << after;
  EXPECT_NE(after.find(" echo"), std::string::npos) << after;
}

// Ctrl-Z gives the shell its screen and cursor back before top stops, `fg`
// takes the terminal again (keys one by one: q quits at once), and the quit
// key (Ctrl-backslash) ends the view as an interrupt does, giving it all back.
TEST_F(TopLive, SuspendingAndQuittingGiveTheTerminalBack) {
  if (!testing_support::can_run_program("tmux") || !testing_support::can_run_program("bash")) {
    GTEST_SKIP() << "no tmux or bash program on the search path";
  }
  make_perch("solo", "listener", testing_support::reaped_pid(), false);
  const std::string shell = "env ZET_HOME='" + home().string() + "' PS1='$ ' bash --norc --noprofile -i";
  ASSERT_TRUE(tmux({"new-session", "-d", "-s", "top", "-x", "80", "-y", "24", shell}).success);
  const std::string top = "'" + std::string(LUMO_BINARY) + "' top";
  ASSERT_TRUE(tmux({"send-keys", "-t", "top", top, "Enter"}).success);
  ASSERT_TRUE(shows("lumo top: 1 perches")) << screen();
  ASSERT_TRUE(pane_becomes("#{alternate_on} #{cursor_flag}", "1 0"));

  ASSERT_TRUE(tmux({"send-keys", "-t", "top", "C-z"}).success);
  EXPECT_TRUE(pane_becomes("#{alternate_on} #{cursor_flag}", "0 1"))
      << "suspended, the shell's screen and cursor are not back: " << pane("#{alternate_on} #{cursor_flag}");
  ASSERT_TRUE(shows("Stopped")) << screen();
  ASSERT_TRUE(tmux({"send-keys", "-t", "top", "fg", "Enter"}).success);
  EXPECT_TRUE(pane_becomes("#{alternate_on} #{cursor_flag}", "1 0")) << "fg did not take the terminal again";
  ASSERT_TRUE(shows("lumo top: 1 perches")) << screen();
  ASSERT_TRUE(tmux({"send-keys", "-t", "top", "q"}).success);
  EXPECT_TRUE(pane_becomes("#{alternate_on} #{cursor_flag}", "0 1")) << "q after fg did not end the view";
  ASSERT_TRUE(tmux({"send-keys", "-t", "top", "echo \"top ended $?\"; stty -a", "Enter"}).success);
  ASSERT_TRUE(shows("top ended 0")) << screen();
  EXPECT_NE(screen().find(" icanon"), std::string::npos) << screen();

  ASSERT_TRUE(tmux({"send-keys", "-t", "top", "clear; " + top, "Enter"}).success);
  ASSERT_TRUE(pane_becomes("#{alternate_on} #{cursor_flag}", "1 0"));
  ASSERT_TRUE(tmux({"send-keys", "-t", "top", "C-\\"}).success);
  EXPECT_TRUE(pane_becomes("#{alternate_on} #{cursor_flag}", "0 1"))
      << "Ctrl-\\ left the alternate screen or the hidden cursor: " << pane("#{alternate_on} #{cursor_flag}");
  ASSERT_TRUE(tmux({"send-keys", "-t", "top", "echo \"quit ended $?\"; stty -a", "Enter"}).success);
  ASSERT_TRUE(shows("quit ended 0")) << screen();
  const std::string after = screen();
  EXPECT_NE(after.find(" icanon"), std::string::npos) << after;
  EXPECT_NE(after.find(" echo"), std::string::npos) << after;
}

// A terminal that stops reading (its tmux server stopped) never holds top
// past a termination request: its writes give up when the request comes.
TEST_F(TopLive, ATerminalThatStopsReadingDoesNotHoldTheViewPastAStopRequest) {
  if (!testing_support::can_run_program("tmux") || !testing_support::can_run_program("kill")) {
    GTEST_SKIP() << "no tmux or kill program on the search path";
  }
  for (int i = 0; i < 300; ++i) make_perch("p" + std::to_string(1000 + i), "listener", testing_support::reaped_pid(), false);
  const stdfs::path pid_file = root() / "top.pid";
  const std::string command = "env ZET_HOME='" + home().string() + "' '" + LUMO_BINARY + "' top </dev/tty & echo $! > '" +
                              pid_file.string() + "'; wait $!; echo \"top ended $?\"; sleep 60";
  ASSERT_TRUE(tmux({"new-session", "-d", "-s", "top", "-x", "250", "-y", "100", command}).success);
  ASSERT_TRUE(shows("lumo top: 300 perches")) << screen();
  const std::string top_pid = testing_support::read_file(pid_file);
  const std::string server = pane("#{pid}");
  ASSERT_FALSE(server.empty());
  ASSERT_TRUE(platform::run_program({"kill", {"-STOP", server}, std::nullopt, 10s, true}));
  struct Resume {
    std::string pid;
    ~Resume() { (void)platform::run_program({"kill", {"-CONT", pid}, std::nullopt, 10s, true}); }
  } resume{server};
  // A frame of 250 by 100 each second: the terminal's buffer is full well before this.
  std::this_thread::sleep_for(4s);
  const auto pid = static_cast<std::uint32_t>(std::stoul(top_pid));
  ASSERT_TRUE(platform::is_pid_alive(pid)) << "top ended by itself";
  ASSERT_TRUE(platform::request_exit(pid));
  const auto asked = std::chrono::steady_clock::now();
  while (platform::is_pid_alive(pid) && std::chrono::steady_clock::now() - asked < 3s) std::this_thread::sleep_for(20ms);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  EXPECT_FALSE(platform::is_pid_alive(pid)) << "top still runs " << took.count() << " ms after TERM";
  std::cout << "[ figures  ] top ended " << took.count() << " ms after TERM behind a stalled terminal\n";
  EXPECT_LT(took, 1500ms);
  if (platform::is_pid_alive(pid)) platform::terminate_process(pid);
}

}  // namespace
}  // namespace lumo
