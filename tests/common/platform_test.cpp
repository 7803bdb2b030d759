// The platform layer against the real system: process liveness and
// termination with real child processes, environment variables, and where the
// zet home goes when ZET_HOME is not used.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/lumery.hpp"
#include "common/platform/env.hpp"
#include "common/platform/files.hpp"
#include "common/platform/interrupt.hpp"
#include "common/platform/process.hpp"
#include "common/text/utf8.hpp"
#include "common/util/fs.hpp"
#include "common/util/sqlite.hpp"
#include "support/program_search.hpp"
#include "support/scratch_home.hpp"

namespace {

using namespace lumo;
using testing_support::LiveChild;
using testing_support::set_env;

// Puts the named variables back as they were when the test began.
class EnvTest : public ::testing::Test {
 protected:
  void save(std::initializer_list<const char*> names) {
    for (const char* name : names) saved_.emplace(name, platform::env_var(name));
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) set_env(name.c_str(), value);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

bool dies_within(std::uint32_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (platform::is_pid_alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(ProcessTest, OwnProcessIsAliveAndIdZeroIsNot) {
  EXPECT_NE(testing_support::own_pid(), 0u);
  EXPECT_TRUE(platform::is_pid_alive(testing_support::own_pid()));
  EXPECT_FALSE(platform::is_pid_alive(0));
}

TEST(ProcessTest, ChildIsAliveUntilEndedAndAnExitedChildIsNot) {
  LiveChild child;
  ASSERT_NE(child.pid(), 0u);
  EXPECT_TRUE(platform::is_pid_alive(child.pid()));
  child.kill_and_reap();
  EXPECT_FALSE(platform::is_pid_alive(child.pid()));
  EXPECT_FALSE(platform::is_pid_alive(testing_support::reaped_pid()));
}

// The child has exited but is not yet reaped (its handle or zombie remains):
// it no longer runs, so it must not count as alive.
TEST(ProcessTest, TerminateEndsTheProcess) {
  LiveChild child;
  ASSERT_TRUE(platform::is_pid_alive(child.pid()));
  platform::terminate_process(child.pid());
  EXPECT_TRUE(dies_within(child.pid(), std::chrono::seconds(5)));
}

// A long-running program waits on several threads; a stop request reaches
// each of them, whichever thread the system hands it to (a build with the
// thread sanitizer checks that the flag is shared safely).
TEST(ProcessTest, AStopRequestIsSeenFromEveryThread) {
  platform::catch_stop_requests();
  ASSERT_FALSE(platform::stop_requested());
  std::atomic<bool> seen_by_worker{false};
  std::atomic<bool> give_up{false};
  std::thread worker([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!platform::stop_requested() && !give_up && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    seen_by_worker = platform::stop_requested();
  });
  const bool asked = platform::request_exit(platform::current_pid());
  if (!asked) {
    give_up = true;
    worker.join();
    GTEST_SKIP() << "this system has no polite request for a process to exit";
  }
  worker.join();
  EXPECT_TRUE(seen_by_worker);
  EXPECT_TRUE(platform::stop_requested());
}

TEST_F(EnvTest, ValuesComeBackAsTheyWereSet) {
  static const char* const name = "LUMO_PLATFORM_TEST_VALUE";
  save({name});
  for (const std::string value : {"plain", "", "Zo\xC3\xAB \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80"}) {
    set_env(name, value);
    EXPECT_EQ(platform::env_var(name), value);
  }
  set_env(name, std::nullopt);
  EXPECT_EQ(platform::env_var(name), std::nullopt);
}

TEST_F(EnvTest, TextThatIsNotUnicodeStaysInvalid) {
  static const char* const name = "LUMO_PLATFORM_TEST_VALUE";
  save({name});
  set_env(name, std::string("a\xFF" "b"));
  const auto value = platform::env_var(name);
  ASSERT_TRUE(value.has_value());
  EXPECT_FALSE(utf8::is_valid(*value));
}

// Tests skip when a program they need is missing; a search that never finds
// anything would hide them all.
TEST(ProgramSearchTest, FindsInstalledProgramsOnly) {
  EXPECT_TRUE(testing_support::can_run_program("hostname"));
  EXPECT_FALSE(testing_support::can_run_program("lumo-no-such-program"));
  EXPECT_FALSE(testing_support::can_run_program(""));
}

struct HomeCase {
  const char* what;
  std::optional<std::string> first;   // the preferred variable
  std::optional<std::string> second;  // the fallback variable
  std::string expected;               // the home, or the error message
  bool is_error;
};

#ifdef _WIN32
constexpr const char* kFirst = "LOCALAPPDATA";
constexpr const char* kSecond = "USERPROFILE";
const std::string kError = "LOCALAPPDATA or USERPROFILE must be set on Windows: ";
const std::vector<HomeCase> kHomeCases = {
    {"local app data wins", "C:\\L", "C:\\U", "C:\\L\\zet", false},
    {"empty local app data", "", "C:\\U", "C:\\U\\AppData\\Local\\zet", false},
    {"local app data not unicode", "C:\\\xFF", "C:\\U", "C:\\U\\AppData\\Local\\zet", false},
    {"empty profile is relative", std::nullopt, "", "AppData\\Local\\zet", false},
    {"nothing set", std::nullopt, std::nullopt, kError + "USERPROFILE is not set", true},
    {"profile not unicode", "", "C:\\\xFF", kError + "USERPROFILE is not valid Unicode", true},
};
#else
constexpr const char* kFirst = "XDG_DATA_HOME";
constexpr const char* kSecond = "HOME";
const std::string kError = "XDG_DATA_HOME or HOME must be set: ";
const std::vector<HomeCase> kHomeCases = {
    {"data home wins", "/d", "/h", "/d/zet", false},
    {"empty data home", "", "/h", "/h/.local/share/zet", false},
    {"relative data home", "d", "/h", "/h/.local/share/zet", false},
    {"nothing set", std::nullopt, std::nullopt, kError + "HOME is not set", true},
    {"home not unicode", "", "/\xFF", kError + "HOME is not valid Unicode", true},
};
#endif

TEST_F(EnvTest, DefaultHomeFollowsTheUserVariables) {
  save({kFirst, kSecond});
  for (const auto& c : kHomeCases) {
    SCOPED_TRACE(c.what);
    set_env(kFirst, c.first);
    set_env(kSecond, c.second);
    const auto home = default_home_dir();
    if (c.is_error) {
      ASSERT_FALSE(home.has_value());
      EXPECT_EQ(home.error().message, c.expected);
    } else {
      ASSERT_TRUE(home.has_value()) << home.error().message;
      EXPECT_EQ(fs::path_text(*home), c.expected);
    }
  }
}

}  // namespace

namespace {

// A directory walked to once in a scope is reused as first reached: one
// replaced by a link to elsewhere meanwhile is never read through, inside
// the scope or after it; and the process's usable processors are counted.
class FilesTest : public testing_support::ScratchHome {};

TEST_F(FilesTest, ADirectoryReusedInAScopeIsNeverReachedThroughALinkPutInItsPlace) {
  namespace stdfs = std::filesystem;
  const stdfs::path root = this->root() / "dirs";
  stdfs::create_directories(root / "perch");
  stdfs::create_directories(root / "elsewhere");
  testing_support::write_file(root / "perch" / "info.json", "inside");
  testing_support::write_file(root / "elsewhere" / "info.json", "outside");
  const platform::Place place{root, stdfs::path("perch") / "info.json"};
  {
    const platform::SameDirectories scope;
    ASSERT_EQ(platform::read_regular(place, 64).value_or(""), "inside");
    stdfs::rename(root / "perch", root / "moved");
    std::error_code ec;
    stdfs::create_directory_symlink(root / "elsewhere", root / "perch", ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    const auto again = platform::read_regular(place, 64);
    EXPECT_NE(again.value_or(""), "outside") << "read through the link";
  }
  EXPECT_FALSE(platform::read_regular(place, 64).has_value()) << "a link on the way is refused";
  EXPECT_GE(platform::usable_processors(), 1u);
}

// A store in a directory a scope holds is opened there, with its log and
// index, even when a link to elsewhere has taken the directory's name since:
// the directory is reached once, and every file of the store from it.
TEST_F(FilesTest, AStoreIsOpenedInTheDirectoryAScopeHolds) {
  namespace stdfs = std::filesystem;
  if (platform::calls_relative_to_kept_directories().empty()) {
    GTEST_SKIP() << "this system's file access goes by path: a scope holds no directory";
  }
  const stdfs::path root = this->root() / "stores";
  for (const std::string name : {"perch", "elsewhere"}) {
    stdfs::create_directories(root / name);
    auto db = sqlite::Database::open(root / name / "spool.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('" + name + "')"));
  }
  const platform::SameDirectories scope;
  ASSERT_EQ(fs::kind(root / "perch" / "spool.db"), fs::Kind::File);  // the scope holds the directory now
  stdfs::rename(root / "perch", root / "moved");
  std::error_code ec;
  stdfs::create_directory_symlink(root / "elsewhere", root / "perch", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  auto db = sqlite::Database::open_existing(root / "perch" / "spool.db");
  ASSERT_TRUE(db && *db) << (db ? "not found" : db.error().message);
  ASSERT_TRUE((*db)->use_wal(Deadline::none()));
  auto stmt = (*db)->prepare("SELECT v FROM t");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step().value_or(false));
  EXPECT_EQ(stmt->column_text(0).value_or(""), "perch");
  EXPECT_TRUE(stdfs::exists(root / "moved" / "spool.db-wal")) << "the log was not made beside the database";
  EXPECT_FALSE(stdfs::exists(root / "elsewhere" / "spool.db-wal")) << "a file was opened through the link";
}

}  // namespace
