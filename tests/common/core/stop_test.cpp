/*
 * Checks what stopping agents does to their perch directories, the session cache and the recorded
 * processes. Perches are built in a scratch home, stop, stop_one or stop_all is called, and the
 * directory tree is inspected afterwards. The record in info.json decides the outcome: a listener
 * keeps its directory and loses its markers, while a perch that is working or has no usable record
 * is removed, unless queued messages hold it back. Child processes stand in for agents, to show
 * which pids are signalled and which are left alone.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/perch.hpp"
#include "common/spool.hpp"
#include "common/core/stop.hpp"
#include "support/one_call.hpp"
#include "support/platform_facts.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

using testing_support::once;

using testing_support::read_file;
using testing_support::write_file;
namespace stdfs = std::filesystem;

// Adds perches filled with one file of each sort that stopping has to tell apart, so a test can
// see which of them survive.
class Stop : public testing_support::ScratchHome {
 protected:
  // A perch with every marker, an inbox and a spool file.
  stdfs::path furnished_perch(const std::string& id, std::optional<std::string> info) {
    const stdfs::path dir = lumery() / id;
    stdfs::create_directories(dir / "inbox");
    // Without a value no info.json is written, which is the "no record" case.
    if (info) write_file(dir / "info.json", *info);
    for (const char* f : {"ready", ".idle-ready", ".has-messages", "spool.db", "notes.txt"}) write_file(dir / f, "");
    // Of these, a.msg and d.x.msg are expected to be cleared. The capital ending, the bare .msg
    // and the .txt file do not count as messages and stay.
    for (const char* f : {"a.msg", "b.MSG", ".msg", "c.txt", "d.x.msg"}) write_file(dir / "inbox" / f, "");
    return dir;
  }
};

TEST_F(Stop, WithoutIdOrAllIsTheUsageError) {
  // The home is passed unresolved, so the check below can show that the arguments are tested
  // before any directory is made.
  auto result = stop(unresolved(), std::nullopt, false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "stop requires an ID or --all");
  EXPECT_FALSE(stdfs::exists(lumery())) << "nothing is touched before the check";
}

TEST_F(Stop, StopOneClearsOrRemovesByRecord) {
  struct Case {
    const char* name;
    std::optional<std::string> info;
    bool removed;
  };
  const Case cases[] = {
      {"listener keeps record, spool, inbox", testing_support::info_json_text("p", "listener", 0), false},
      {"working is removed", testing_support::info_json_text("p", "working", 0), true},
      {"unparsable record is removed", std::string("{\"pid\":"), true},
      {"no record is removed", std::nullopt, true},
  };
  // Each case builds the same perch "p" anew, so the directory has to be gone by the end of a
  // round.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path dir = furnished_perch("p", c.info);
    auto result = stop_one(zet(), "p");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->stopped, std::vector<std::string>{"p"});
    EXPECT_EQ(result->mode, StopMode::Single);
    if (c.removed) {
      EXPECT_FALSE(stdfs::exists(dir));
      continue;
    }
    // furnished_perch does not create "poison"; its absence means that stopping leaves no such
    // file behind.
    for (const char* gone : {"ready", "poison", ".idle-ready", ".has-messages", "inbox/a.msg", "inbox/d.x.msg"}) {
      EXPECT_FALSE(stdfs::exists(dir / gone)) << gone;
    }
    for (const char* kept : {"info.json", "spool.db", "notes.txt", "inbox/b.MSG", "inbox/.msg", "inbox/c.txt"}) {
      EXPECT_TRUE(stdfs::exists(dir / kept)) << kept;
    }
    // Without this, files kept by a listener case would leak into the next one.
    stdfs::remove_all(dir);
  }
}

TEST_F(Stop, StopOneOfMissingOrNestedPerchTouchesNothing) {
  // This perch lies inside its parent "a". stop_one does not look there, so the ready file must
  // survive a stop by that id.
  const stdfs::path nested = make_perch("a-avel", "listener", std::nullopt, true, "a");
  for (const char* id : {"ghost", "a-avel", "..", "a/b"}) {
    auto result = stop_one(zet(), id);
    ASSERT_TRUE(result.has_value());
    // The id is reported as stopped even when nothing was found for it.
    EXPECT_EQ(result->stopped, std::vector<std::string>{id});
  }
  EXPECT_FALSE(stdfs::exists(lumery() / "ghost"));
  EXPECT_TRUE(stdfs::exists(nested / "ready"));
  EXPECT_FALSE(stdfs::exists(home() / "b"));
}

// The id is the field after the tab and must match whole, so "xx" stays when "x" is dropped. Lines
// that stay come out with a plain line feed: "\r\n" loses its carriage return, and a last line
// without an ending gains one. Blank lines are kept.
TEST(SessionCache, DropsTheLinesOfOneId) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"1\tx\n2\ty\n3\tx\n", "2\ty\n"},
      {"1\tx\r\n2\ty\r\n3\tz", "2\ty\n3\tz\n"},
      {"1\tx\n", ""},
      {"", ""},
      {"a\txx\nb\tx\n\n", "a\txx\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(without_session_lines(c.in, "x"), c.out) << c.in;
}

TEST_F(Stop, StopOneRewritesSessionCacheEvenWithoutPerch) {
  stdfs::create_directories(lumery());
  write_file(lumery() / ".session-cache", "1\tx\r\n2\ty\r\n3\tx\r\n");
  ASSERT_TRUE(stop_one(zet(), "x").has_value());
  EXPECT_EQ(read_file(lumery() / ".session-cache"), "2\ty\n");
  ASSERT_TRUE(stop_one(zet(), "y").has_value());
  // Dropping the last line leaves an empty file. stop_all, in contrast, deletes the cache.
  EXPECT_TRUE(stdfs::exists(lumery() / ".session-cache"));
  EXPECT_EQ(read_file(lumery() / ".session-cache"), "");
  // Counts the directory's entries: the cache must be the single one.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(lumery()), stdfs::directory_iterator()), 1)
      << "no temporary file left behind";
}

TEST_F(Stop, StopOneTerminatesTheRecordedProcess) {
  testing_support::LiveChild agent;
  make_perch("p", "listener", agent.pid(), true);
  ASSERT_TRUE(stop_one(zet(), "p").has_value());
  // Waits instead of looking at once, since a signalled process needs a moment to end.
  EXPECT_TRUE(agent.wait_exited(5000));
}

TEST_F(Stop, StopAllKillsRecordedProcessesOnlyAndClearsEverything) {
  testing_support::LiveChild agent;
  testing_support::LiveChild bystander;
  make_perch("a", "listener", agent.pid(), true);
  make_perch("a-w1", "working", std::nullopt, true, "a");
  make_perch("b", "listener", 0, true);
  // The largest 32-bit value becomes -1 as a signed pid. On POSIX systems kill treats -1 as every
  // process it may signal and 0 as the caller's own group, so neither may be passed on.
  make_perch("c", "listener", 4294967295u, true);
  write_file(lumery() / ".session-cache", "1\ta\n");

  auto result = stop_all(zet());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->mode, StopMode::All);
  auto stopped = result->stopped;
  // The order of separate perches is not fixed, so a sorted copy is compared. The parent and child
  // order is checked on the original list.
  std::sort(stopped.begin(), stopped.end());
  EXPECT_EQ(stopped, (std::vector<std::string>{"a", "a-w1", "b", "c"}));
  const auto a_at = std::find(result->stopped.begin(), result->stopped.end(), "a");
  // Keeps the next line from reading past the end when "a" comes last.
  ASSERT_NE(a_at + 1, result->stopped.end());
  EXPECT_EQ(*(a_at + 1), "a-w1") << "a nested perch follows its parent";

  EXPECT_FALSE(stdfs::exists(lumery() / ".session-cache"));
  EXPECT_FALSE(stdfs::exists(lumery() / "a" / "ready"));
  EXPECT_TRUE(stdfs::exists(lumery() / "a" / "info.json"));
  EXPECT_FALSE(stdfs::exists(lumery() / "a" / "nested" / "a-w1"));
  EXPECT_TRUE(agent.wait_exited(5000));
  // No perch names this process, so a wide signal is what would end it. A wait of 0 just polls.
  EXPECT_FALSE(bystander.wait_exited(0)) << "pids 0 and 4294967295 signal nothing";
}

TEST_F(Stop, StopAllOnEmptyLumery) {
  auto result = stop_all(zet());
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->stopped.empty());
  // With the all flag set, the id is ignored.
  EXPECT_EQ(stop(zet(), std::string_view("ignored"), true)->mode, StopMode::All);
}

// Stopping a linked perch by name removes the link; stopping all passes it by.
TEST_F(Stop, LinkedPerchLosesOnlyTheLink) {
  if (!testing_support::can_create_symlinks(root())) GTEST_SKIP() << "symbolic links cannot be created here";
  const stdfs::path outside = root() / "outside";
  stdfs::create_directories(outside);
  write_file(outside / "keep.txt", "x");
  write_file(outside / "ready", "");
  stdfs::create_directories(lumery());
  stdfs::create_directory_symlink(outside, lumery() / "linked");
  stdfs::create_directory_symlink(outside, lumery() / "linked2");

  ASSERT_TRUE(stop_one(zet(), "linked").has_value());
  // symlink_status looks at the link itself; a plain exists would follow it.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(lumery() / "linked")));
  ASSERT_TRUE(stop_all(zet()).has_value());
  EXPECT_TRUE(stdfs::is_symlink(lumery() / "linked2"));
  EXPECT_TRUE(stdfs::exists(outside / "keep.txt"));
  // A marker still in the target shows that clearing did not reach through either link.
  EXPECT_TRUE(stdfs::exists(outside / "ready"));
  EXPECT_FALSE(stdfs::exists(outside / "poison"));
}

// A record last written before its pid's process started names a recycled
// pid: that process is not the perch's agent and is left running.
TEST_F(Stop, ProcessStartedAfterTheRecordSurvives) {
  testing_support::LiveChild stranger;
  const stdfs::path dir = make_perch("old", "listener", stranger.pid(), true);
  // The child is already running, so moving the record back an hour makes it older than the
  // process it names.
  stdfs::last_write_time(dir / "info.json", stdfs::file_time_type::clock::now() - std::chrono::hours(1));
  ASSERT_TRUE(stop_all(zet()).has_value());
  // The listener's record survives stop_all, so stop_one meets the same stale pid again.
  ASSERT_TRUE(stop_one(zet(), "old").has_value());
  // The wait gives a signal sent by mistake time to take effect.
  EXPECT_FALSE(stranger.wait_exited(200));
}

// A perch whose record is unusable goes entirely, unless its spool still
// holds messages: then only its markers go.
TEST_F(Stop, UnusableRecordRemovesThePerchOnlyWithoutQueuedMail) {
  struct Case {
    std::string id;
    bool queued;
    bool remains;
  };
  for (const Case& c : {Case{"empty", false, false}, Case{"mailbox", true, true}}) {
    const stdfs::path dir = make_perch(c.id, "listener", testing_support::reaped_pid(), true);
    if (c.queued) {
      // The message is queued while the record is still whole; the record is cut short afterwards.
      ASSERT_TRUE(enqueue_message(once(dir), "a", "kept"));
    }
    testing_support::write_file(dir / "info.json", "{\"lumo_id\": ");
    ASSERT_TRUE(stop_all(zet()).has_value());
    EXPECT_EQ(stdfs::exists(dir / "spool.db"), c.remains) << c.id;
    EXPECT_FALSE(stdfs::exists(dir / "ready")) << c.id;
    if (c.remains) {
      // The spool file must still hold its message. A failed count becomes 0 and so fails the
      // check.
      EXPECT_EQ(pending_count(once(dir)).value_or(0), 1) << c.id;
    }
  }
}

}  // namespace
}  // namespace lumo
