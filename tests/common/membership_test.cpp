#include "common/membership.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/lumery.hpp"
#include "common/platform/process.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "support/one_call.hpp"
#include "support/platform_facts.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

using testing_support::once;

using testing_support::LiveChild;
using testing_support::ScratchHome;

// A join request with the id of the perch it is for.
struct Joining : JoinRequest {
  std::string id;
};

class MembershipTest : public ScratchHome {
 protected:
  Joining request(const std::string& id, std::uint32_t pid) {
    Joining r;
    r.id = id;
    r.pid = pid;
    r.session_id = "session-1";
    r.cwd = "/work/project";
    return r;
  }

  // Joins the perch as `lumo join` places it, and answers its directory.
  Result<fs::Path> join(const Joining& r) {
    const Perch perch = locate_perch(zet(), r.id, r.parent_id).perch;
    TRY(join_perch(zet(), perch, r));
    return perch.dir;
  }

  Result<void> leave(std::string_view id) { return leave_perch(zet(), perch_of(id)); }
};

TEST_F(MembershipTest, InitCreatesTheLayoutAndIsIdempotent) {
  for (int round = 0; round < 2; ++round) {
    const auto made = init_home(zet());
    ASSERT_TRUE(made) << made.error().message;
    for (const char* dir : {"lumery", "avels/tracked", "status", "pulses", "logs_latest"}) {
      EXPECT_TRUE(fs::is_directory(this->home() / dir)) << dir;
    }
  }
}

TEST_F(MembershipTest, JoinWritesAFullRecordThenTheReadyMarker) {
  Joining r = request("alpha-w2", platform::current_pid());
  r.state = PerchState::Working;
  r.parent_pid = 77;
  const auto dir = join(r);
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(*dir, fs::Path(lumery() / "alpha" / "nested" / "alpha-w2"));
  EXPECT_TRUE(fs::exists(*dir / "ready"));
  const auto info = read_info_json(*dir);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->lumo_id, "alpha-w2");
  EXPECT_EQ(std::get<std::uint32_t>(info->pid), platform::current_pid());
  EXPECT_EQ(info->state, PerchState::Working);
  EXPECT_EQ(info->session_id, "session-1");
  EXPECT_EQ(info->parent_pid, 77u);
  EXPECT_EQ(info->cwd, "/work/project");
  // UTC ISO-8601 with whole seconds, e.g. 2026-01-31T09:00:00Z.
  ASSERT_EQ(info->started.size(), 20u) << info->started;
  EXPECT_EQ(info->started[10], 'T');
  EXPECT_EQ(info->started.back(), 'Z');
  EXPECT_TRUE(perch_is_live(*dir));
}

TEST_F(MembershipTest, AnAvelGoesUnderTheParentItNames) {
  Joining r = request("alpha-avel", platform::current_pid());
  r.parent_id = "beta";
  const auto dir = join(r);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, fs::Path(lumery() / "beta" / "nested" / "alpha-avel"));
  EXPECT_EQ(read_info_json(*dir)->parent_id, "beta");
}

TEST_F(MembershipTest, APerchHeldByAnotherLiveProcessIsTakenOnlyWithForce) {
  LiveChild holder;
  const fs::Path dir = make_perch("busy", "listener", holder.pid(), true);
  testing_support::write_file(dir / "info.json",
                              R"({"lumo_id":"busy","started":"s","mode":"m","pid":)" + std::to_string(holder.pid()) +
                                  R"(,"session_id":"s","state":"listener","project_history":[{"name":"p","branch":"b","first_seen":"1","last_seen":"2"}]})");
  const auto refused = join(request("busy", platform::current_pid()));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("held by running process " + std::to_string(holder.pid())),
            std::string::npos)
      << refused.error().message;

  struct Case {
    std::string name;
    std::function<void()> setup;
    bool force;
  };
  const Case taken[] = {
      {"with force", [] {}, true},
      {"same pid rejoins", [] {}, false},
      {"holder gone", [&] { holder.kill_and_reap(); }, false},
  };
  for (const Case& c : taken) {
    SCOPED_TRACE(c.name);
    c.setup();
    Joining r = request("busy", platform::current_pid());
    r.force = c.force;
    ASSERT_TRUE(join(r));
    const auto info = read_info_json(dir);
    ASSERT_TRUE(info);
    EXPECT_EQ(std::get<std::uint32_t>(info->pid), platform::current_pid());
    ASSERT_EQ(info->project_history.size(), 1u);  // kept across joins
  }
  // Without `ready` a live pid does not hold the perch.
  LiveChild other;
  Joining by_other = request("busy", other.pid());
  by_other.force = true;
  ASSERT_TRUE(join(by_other));
  EXPECT_FALSE(join(request("busy", platform::current_pid())));
  ASSERT_TRUE(fs::remove_file(dir / "ready"));
  EXPECT_TRUE(join(request("busy", platform::current_pid())));
}

TEST_F(MembershipTest, JoinRefusesLinkedPerches) {
  ASSERT_TRUE(fs::create_directories(lumery()));
  const fs::Path outside = root() / "outside";
  ASSERT_TRUE(fs::create_directories(outside));
  if (!testing_support::can_create_symlinks(lumery())) GTEST_SKIP() << "links cannot be made here";
  std::filesystem::create_directory_symlink(outside, lumery() / "linked");
  std::filesystem::create_directory_symlink(outside, lumery() / "parent");
  for (const std::string id : {"linked", "parent-avel"}) {
    const auto joined = join(request(id, platform::current_pid()));
    ASSERT_FALSE(joined) << id;
    EXPECT_NE(joined.error().message.find("link"), std::string::npos) << joined.error().message;
  }
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

TEST_F(MembershipTest, JoinReplacesAPlantedReadyLinkInsteadOfWritingThroughIt) {
  const fs::Path dir = lumery() / "alpha";
  ASSERT_TRUE(fs::create_directories(dir));
  const fs::Path victim = root() / "victim.txt";
  testing_support::write_file(victim, "precious");
  if (!testing_support::can_create_symlinks(dir)) GTEST_SKIP() << "links cannot be made here";
  std::filesystem::create_symlink(victim, dir / "ready");
  ASSERT_TRUE(join(request("alpha", platform::current_pid())));
  EXPECT_EQ(testing_support::read_file(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(dir / "ready"));
}

TEST_F(MembershipTest, LeaveRemovesReadyAndTheRegistryEntryAndKeepsTheRest) {
  const auto dir = join(request("alpha", platform::current_pid()));
  ASSERT_TRUE(dir);
  ASSERT_TRUE(enqueue_message(once(*dir), "bob", "kept"));
  ASSERT_TRUE(register_agent({"alpha", "127.0.0.1:9", platform::current_pid(), "now"}, lumery()));
  ASSERT_TRUE(register_agent({"other", "127.0.0.1:8", platform::current_pid(), "now"}, lumery()));

  ASSERT_TRUE(leave("alpha"));
  EXPECT_FALSE(fs::exists(*dir / "ready"));
  EXPECT_TRUE(read_info_json(*dir));
  EXPECT_EQ(pending_count(once(*dir)), 1);
  EXPECT_EQ(registered_address("alpha", lumery()), std::nullopt);
  EXPECT_EQ(registered_address("other", lumery()), "127.0.0.1:8");
  EXPECT_TRUE(platform::is_pid_alive(platform::current_pid()));

  const auto missing = leave("nobody");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("no perch"), std::string::npos);
}

}  // namespace
}  // namespace lumo
