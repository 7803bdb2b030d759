// Change notification of a directory: every kind of change a waiter relies on
// wakes it well before its deadline, also a change made between two waits;
// no change waits out the deadline; a stop request ends the wait at once; and
// what is not a real directory is refused.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stop_token>
#include <system_error>
#include <thread>

#include "common/platform/watch.hpp"
#include "support/platform_facts.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

namespace stdfs = std::filesystem;
using platform::DirectoryWatch;
using platform::WatchWake;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void write(const stdfs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class WatchTest : public testing_support::ScratchHome {
 protected:
  void SetUp() override {
    ScratchHome::SetUp();
    dir_ = root() / "watched";
    stdfs::create_directories(dir_);
    write(dir_ / "present", "x");
  }
  stdfs::path dir_;
};

TEST_F(WatchTest, EachKindOfChangeWakesTheWaiterSoon) {
  struct Case {
    const char* what;
    std::function<void(const stdfs::path&)> change;
    bool gone = false;  // the watch says its directory is gone after the wait
  };
  const Case cases[] = {
      {"a file created", [](const stdfs::path& d) { write(d / "marker", ""); }},
      {"a file written", [](const stdfs::path& d) { write(d / "present", "more"); }},
      {"a file renamed over another",
       [](const stdfs::path& d) {
         write(d / "present.tmp", "new");
         stdfs::rename(d / "present.tmp", d / "present");
       }},
      {"a file removed", [](const stdfs::path& d) { stdfs::remove(d / "present"); }},
      {"the directory removed", [](const stdfs::path& d) { stdfs::remove_all(d); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    write(dir_ / "present", "x");
    auto watch = DirectoryWatch::open(dir_);
    ASSERT_TRUE(watch) << watch.error().message;
    const auto started = Clock::now();
    std::jthread changer([&] {
      std::this_thread::sleep_for(100ms);
      c.change(dir_);
    });
    EXPECT_EQ(watch->wait(started + 10s, std::stop_token()), WatchWake::Changed);
    EXPECT_LT(Clock::now() - started, testing_support::time_bound(2s));
    changer.join();
    // A system may keep a removed directory while a handle to it is open
    // (wine keeps it until the watch closes): gone() says what this program
    // can see.
    std::error_code seen;
    const bool gone = c.gone && !(stdfs::is_directory(dir_, seen) && !seen);
    if (gone) {
      // The removal itself may come after the change that ended the wait;
      // the waits after it see it.
      const auto until = Clock::now() + testing_support::time_bound(5s);
      while (!watch->gone() && Clock::now() < until) (void)watch->wait(Clock::now() + 100ms, std::stop_token());
      // From then on every wait answers at once.
      const auto again = Clock::now();
      EXPECT_EQ(watch->wait(again + 10s, std::stop_token()), WatchWake::Changed);
      EXPECT_LT(Clock::now() - again, testing_support::time_bound(1s));
    }
    EXPECT_EQ(watch->gone(), gone);
  }
}

TEST_F(WatchTest, AChangeBetweenWaitsIsReportedAtTheNextWaitAndThenConsumed) {
  auto watch = DirectoryWatch::open(dir_);
  ASSERT_TRUE(watch) << watch.error().message;
  write(dir_ / "marker", "");
  EXPECT_EQ(watch->wait(Clock::now() + 5s, std::stop_token()), WatchWake::Changed);
  const auto started = Clock::now();
  EXPECT_EQ(watch->wait(started + 300ms, std::stop_token()), WatchWake::Deadline);
  EXPECT_GE(Clock::now() - started, 250ms);
}

TEST_F(WatchTest, AStopRequestEndsTheWaitAtOnce) {
  auto watch = DirectoryWatch::open(dir_);
  ASSERT_TRUE(watch) << watch.error().message;
  std::stop_source source;
  const auto started = Clock::now();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    source.request_stop();
  });
  EXPECT_EQ(watch->wait(started + 10s, source.get_token()), WatchWake::Stopped);
  EXPECT_LT(Clock::now() - started, testing_support::time_bound(2s));
  // Already stopped: no wait at all.
  EXPECT_EQ(watch->wait(Clock::now() + 10s, source.get_token()), WatchWake::Stopped);
}

// The stop request comes from another thread just as the waiter would wake:
// the waiter returns every time. A wait that registered a callback on the
// token could be left waiting for the requesting thread to finish running it
// (the standard library of the Windows build loses that wake-up now and then).
TEST_F(WatchTest, AStopRequestFromAnotherThreadNeverLeavesTheWaiterWaiting) {
  auto watch = DirectoryWatch::open(dir_);
  ASSERT_TRUE(watch) << watch.error().message;
  for (int round = 0; round < 300; ++round) {
    std::stop_source source;
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
      (void)watch->wait(Clock::now() + 10s, source.get_token());
      returned = true;
    });
    if (round % 2 == 1) std::this_thread::sleep_for(1ms);
    source.request_stop();
    const auto until = Clock::now() + testing_support::time_bound(5s);
    while (!returned && Clock::now() < until) std::this_thread::sleep_for(1ms);
    if (!returned) {
      // The waiter can never be joined: say so and end the test program.
      std::fprintf(stderr, "round %d: the waiter still waits 5 s after the stop request\n", round);
      std::fflush(stderr);
      std::_Exit(1);
    }
    waiter.join();
  }
}
TEST_F(WatchTest, RefusesWhatIsNotARealDirectory) {
  EXPECT_FALSE(DirectoryWatch::open(root() / "missing"));
  EXPECT_FALSE(DirectoryWatch::open(dir_ / "present"));
  std::error_code made;
  stdfs::create_directory_symlink(dir_, root() / "link", made);
  if (!made) {
    EXPECT_FALSE(DirectoryWatch::open(root() / "link"));
  }
}

}  // namespace
}  // namespace lumo
