// `lumo link run` hands over to lumo-link, the program beside it that speaks
// to the server. A stop request to the command (SIGTERM, or a Ctrl-C on its
// console on Windows) must end the link in order and give back its status,
// whatever the system does to hand over.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace lumo
