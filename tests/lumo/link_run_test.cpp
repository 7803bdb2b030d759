// `lumo link run` hands over to lumo-link, the program beside it that speaks
// to the server. A stop request to the command (SIGTERM, or a Ctrl-C on its
// console on Windows) must end the link in order and give back its status,
// whatever the system does to hand over.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/listener.hpp"
#include "support/lumo_cli.hpp"
#include "support/platform_facts.hpp"
#include "support/scratch_home.hpp"
#include "support/started_program.hpp"

namespace lumo {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

class LinkRun : public ScratchHome {};

TEST_F(LinkRun, AStopRequestEndsTheLinkInOrderWithItsStatus) {
  const stdfs::path self(LUMO_BINARY);
  if (!stdfs::exists(self.parent_path() / ("lumo-link" + self.extension().string()))) {
    GTEST_SKIP() << "this build has no lumo-link: the NATS client library is not installed";
  }
  // No server answers there: the link keeps trying, once a second, until asked to stop.
  const Ran linked = run_lumo({"link", "--server", "nats://" + refusing_address(), "--name", "here"});
  ASSERT_EQ(linked.status, 0) << linked.err;

  const std::string out = (root() / "out").string();
  const std::string err = (root() / "err").string();
  auto link = Started::start(LUMO_BINARY, {"link", "run"}, out, err);
  if (!link) GTEST_SKIP() << "the tests cannot start programs of their own here";
  const auto trying = std::chrono::steady_clock::now() + time_bound(10s);
  while (read_file(err).find("trying again") == std::string::npos && std::chrono::steady_clock::now() < trying) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(read_file(err).find("trying again"), std::string::npos) << read_file(err);

  link->terminate();
  const auto ended = link->wait_within(static_cast<int>(time_bound(5s).count()));
  ASSERT_TRUE(ended.has_value()) << "lumo link run still runs 5 s after it was asked to stop";
  EXPECT_TRUE(ended->exited) << "it was killed instead of ending in order";
  EXPECT_EQ(ended->status, 0) << read_file(err);
  EXPECT_NE(read_file(err).find("lumo link: stopped;"), std::string::npos) << read_file(err);
}

// The link's settings and actions through the built program: the copies
// kept in the settings, and what each refuses, in order (each row runs in
// the home the rows before it left).
TEST_F(LinkRun, CopiesAreKeptInTheSettingsAndEachActionTakesOnlyItsArguments) {
  const stdfs::path self(LUMO_BINARY);
  const bool has_link = stdfs::exists(self.parent_path() / ("lumo-link" + self.extension().string()));
  const std::string server = "nats://" + refusing_address();
  struct Row {
    std::vector<std::string> args;
    int status;
    const char* says;         // in the output or the error; empty: anything
    const char* replicas;     // the settings' "replicas" after it; nullptr: not looked at
    bool needs_link = false;  // runs lumo-link
  };
  const std::vector<Row> rows = {
      {{"link", "--server", server, "--name", "here", "--replicas", "2"}, 0, "linked this home", "2"},
      {{"link", "--replicas", "6"}, 2, "--replicas takes 1 to 5", "2"},
      {{"link", "--replicas", "-1"}, 2, "--replicas takes 1 to 5", "2"},
      {{"link", "--name", "there"}, 0, "linked this home", "2"},  // kept when not given
      {{"link", "--replicas", "0"}, 0, "linked this home", "null"},
      {{"link", "status", "--replicas", "3"}, 2, "without an action", "null"},
      {{"link", "prepare"}, 2, "needs the names", nullptr},
      {{"link", "prepare", "desk", "--replicas", "3"}, 2, "takes only home names", nullptr},
      {{"link", "prepare", "Desk.Top"}, 2, "home name", nullptr, true},
      {{"link", "prepare", "desk"}, 1, "cannot reach the server", nullptr, true},
      {{"link", "status", "run"}, 2, "at most one action", nullptr},
  };
  for (const Row& row : rows) {
    if (row.needs_link && !has_link) continue;
    std::string line;
    for (const std::string& arg : row.args) line += arg + " ";
    const Ran ran = run_lumo(row.args);
    EXPECT_EQ(ran.status, row.status) << line << ": " << ran.out << ran.err;
    EXPECT_NE((ran.out + ran.err).find(row.says), std::string::npos) << line << ": " << ran.out << ran.err;
    if (row.replicas != nullptr) {
      const std::string settings = read_file((home() / "link" / "settings.json").string());
      EXPECT_NE(settings.find(std::string("\"replicas\": ") + row.replicas), std::string::npos) << line << ": " << settings;
    }
  }
}

}  // namespace
}  // namespace lumo
