// Load through the built program: eight processes send 250 messages each to
// one offline perch while two more keep listing the perches and running the
// doctor. Every message must arrive exactly once, the spool must stay sound,
// and no command may fail or print to standard error.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "common/platform/env.hpp"
#include "support/lumo_cli.hpp"
#include "support/platform_facts.hpp"
#include "support/run_together.hpp"
#include "support/scratch_home.hpp"
#include "support/spool_rows.hpp"
#include "support/started_program.hpp"

namespace lumo {
namespace {

namespace stdfs = std::filesystem;
using namespace testing_support;

constexpr int kSenders = 8;

// 250 per sender to an offline perch, 500 to a followed one;
// LUMO_STRESS_SENDS sets another number, e.g. for slower instrumented builds.
int sends_each(int usual) {
  const auto text = platform::env_var("LUMO_STRESS_SENDS");
  const int n = text ? std::atoi(text->c_str()) : 0;
  return n > 0 ? n : usual;
}
const int kSendsEach = sends_each(250);
const int kTotal = kSenders * kSendsEach;
const int kFollowedEach = sends_each(500);
const std::string kTarget = "inbox";

std::string body_of(int sender, int n) {
  return "sender " + std::to_string(sender) + " message " + std::to_string(n);
}

// Records what went wrong in a worker, for the test to show.
int problem(const stdfs::path& root, const std::string& who, const std::string& what, const Ran& ran) {
  write_file(root / ("problem-" + who),
             what + "\nstatus " + std::to_string(ran.status) + "\nout: " + ran.out + "\nerr: " + ran.err);
  return 1;
}

int finished_senders(const stdfs::path& root) {
  int done = 0;
  for (int i = 0; i < kSenders; ++i) done += stdfs::exists(root / ("done-" + std::to_string(i))) ? 1 : 0;
  return done;
}

// Sends this sender's messages, stopping at the first failure; then says it is done.
int send_all(const stdfs::path& root, int index) {
  const std::string who = "sender-" + std::to_string(index);
  int status = 0;
  for (int n = 0; n < kSendsEach && status == 0; ++n) {
    const Ran ran = run_lumo({"send", "--from", who, kTarget, body_of(index, n)});
    if (ran.status != 0 || !ran.err.empty() || ran.out != kTarget + " is not running; queued in its spool\n")
      status = problem(root, who, "send " + std::to_string(n), ran);
  }
  write_file(root / ("done-" + std::to_string(index)), "");
  return status;
}

// Lists until every sender is done; the pending count may only grow.
int list_loop(const stdfs::path& root) {
  std::int64_t last = 0;
  int loops = 0;
  do {
    const Ran ran = run_lumo({"list", "--json"});
    const auto json = output_json(ran);
    if (ran.status != 0 || !ran.err.empty() || !json.is_object()) return problem(root, "list", "list failed", ran);
    std::int64_t pending = -1;
    for (const auto& row : json.value("offline", nlohmann::json::array())) {
      if (row.value("id", "") == kTarget) pending = row.value("pending", std::int64_t{-1});
    }
    if (pending < last || pending > kTotal) return problem(root, "list", "pending " + std::to_string(pending), ran);
    last = pending;
    ++loops;
  } while (finished_senders(root) < kSenders);
  write_file(root / "loops-list", std::to_string(loops));
  return 0;
}

int doctor_loop(const stdfs::path& root) {
  int loops = 0;
  do {
    const Ran ran = run_lumo({"doctor", "--json"});
    if ((ran.status != 0 && ran.status != 1) || !ran.err.empty() || !output_json(ran).is_object())
      return problem(root, "doctor", "doctor failed", ran);
    ++loops;
  } while (finished_senders(root) < kSenders);
  write_file(root / "loops-doctor", std::to_string(loops));
  return 0;
}

// Workers 0..kSenders-1 send, the next one lists, the last runs the doctor;
// args[0] is the test's scratch directory.
LUMO_WORKER(load) {
  const stdfs::path root = args.at(0);
  if (index < kSenders) return send_all(root, index);
  return index == kSenders ? list_loop(root) : doctor_loop(root);
}

class Stress : public ScratchHome {};

TEST_F(Stress, EightSendersOneSpoolWhileListingAndDoctoring) {
  const stdfs::path dir = make_perch(kTarget, "listener", reaped_pid(), false);
  const auto started = std::chrono::steady_clock::now();
  const std::vector<int> statuses = run_together(kSenders + 2, "load", {root().string()}, root());
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (std::size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 0) << "process " << i;
  for (const auto& entry : stdfs::directory_iterator(root())) {
    if (entry.path().filename().string().starts_with("problem-")) ADD_FAILURE() << read_file(entry.path());
  }

  EXPECT_EQ(spool_integrity(dir), "ok");
  const std::vector<std::string> rows = spool_bodies(dir);
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kTotal));
  std::set<std::string> expected;
  for (int s = 0; s < kSenders; ++s) {
    for (int n = 0; n < kSendsEach; ++n) expected.insert(body_of(s, n));
  }
  EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), expected);

  const Ran list = run_lumo({"list", "--json"});
  EXPECT_NE(list.out.find("\"pending\":" + std::to_string(kTotal)), std::string::npos) << list.out;
  std::cout << "[ figures  ] " << kTotal << " sends by " << kSenders << " processes in " << seconds << " s ("
            << kTotal / seconds << " per second), " << read_file(root() / "loops-list") << " lists, "
            << read_file(root() / "loops-doctor") << " doctor runs alongside\n";
}

// Eight senders deliver to a perch whose follower is killed without warning
// every 200 ms and started again at once. Every message a sender was told is
// delivered or queued must be stored exactly once and shown. A follower
// killed between storing a frame and confirming it makes the sender queue the
// message again, which the spool recognises by its id; one killed between
// showing a message and marking it shows it again, with the same id, so its
// reader can tell: those are counted.
constexpr std::string_view kDelivered = "delivered to inbox (running agent)\n";
constexpr std::string_view kQueued = "inbox is running but not reachable directly; queued in its spool\n";

int send_confirmed(const stdfs::path& root, int index) {
  const std::string who = "sender-" + std::to_string(index);
  int status = 0;
  int delivered = 0;
  for (int n = 0; n < kFollowedEach && status == 0; ++n) {
    const Ran ran = run_lumo({"send", "--from", who, kTarget, body_of(index, n)});
    if (ran.status != 0 || !ran.err.empty() || (ran.out != kDelivered && ran.out != kQueued)) {
      status = problem(root, who, "send " + std::to_string(n), ran);
    }
    delivered += ran.out == kDelivered ? 1 : 0;
  }
  write_file(root / ("delivered-" + std::to_string(index)), std::to_string(delivered));
  write_file(root / ("done-" + std::to_string(index)), "");
  return status;
}

// Starts a follower, lets it run 200 ms, kills it; again until the senders are done.
int kill_loop(const stdfs::path& root) {
  int round = 0;
  do {
    const std::string name = "follow-" + std::to_string(round++);
    auto follower = Started::start(LUMO_BINARY, {"inbox", kTarget, "--follow", "--json"},
                                   (root / (name + ".out")).string(), (root / (name + ".err")).string());
    if (!follower) return 1;
    sleep_us(200'000);
    follower->kill_now();
    follower->wait();
  } while (finished_senders(root) < kSenders);
  write_file(root / "rounds", std::to_string(round));
  return 0;
}

// Workers 0..kSenders-1 send, the last kills followers; args[0] is the
// test's scratch directory.
LUMO_WORKER(killed_follower_load) {
  const stdfs::path root = args.at(0);
  return index < kSenders ? send_confirmed(root, index) : kill_loop(root);
}

class KilledFollower : public ScratchHome {};

TEST_F(KilledFollower, EveryConfirmedMessageIsStoredAndShown) {
  if (closes_in_order_on_reset()) {
    GTEST_SKIP() << "a follower killed before it stored a frame must look unconfirmed to the sender; "
                    "wine closes the killed program's connection in order, which reads as a confirmation";
  }
  if (early_kills_leave_console_hosts()) {
    GTEST_SKIP() << "killing followers at any moment leaves wine's console hosts behind";
  }
  LiveChild agent;
  ASSERT_EQ(run_lumo({"join", kTarget, "--pid", std::to_string(agent.pid())}).status, 0);
  const auto started = std::chrono::steady_clock::now();
  const std::vector<int> statuses = run_together(kSenders + 1, "killed_follower_load", {root().string()}, root());
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (std::size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 0) << "process " << i;
  for (const auto& entry : stdfs::directory_iterator(root())) {
    if (entry.path().filename().string().starts_with("problem-")) ADD_FAILURE() << read_file(entry.path());
  }

  const stdfs::path dir = lumery() / kTarget;
  EXPECT_EQ(spool_integrity(dir), "ok");
  std::map<std::string, int> stored;
  for (const std::string& body : spool_bodies(dir)) ++stored[body];
  std::map<std::string, int> shown;
  std::map<std::string, std::set<std::string>> shown_ids;  // the ids each body was shown with
  for (const auto& entry : stdfs::directory_iterator(root())) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("follow-") || !name.ends_with(".out")) continue;
    const std::string text = read_file(entry.path());
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start = end + 1)) {
      const auto line = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
      if (!line.is_object()) continue;
      ++shown[line.value("body", "")];
      shown_ids[line.value("body", "")].insert(line.value("message_id", ""));
    }
  }
  const auto rest = output_json(run_lumo({"inbox", kTarget, "--json"}));
  for (const auto& message : rest) {
    ++shown[message.value("body", "")];
    shown_ids[message.value("body", "")].insert(message.value("message_id", ""));
  }

  int delivered = 0;
  int stored_twice = 0;
  int shown_twice = 0;
  for (int s = 0; s < kSenders; ++s) {
    delivered += std::atoi(read_file(root() / ("delivered-" + std::to_string(s))).c_str());
    for (int n = 0; n < kFollowedEach; ++n) {
      const std::string body = body_of(s, n);
      EXPECT_GE(stored[body], 1) << body << " was lost";
      EXPECT_GE(shown[body], 1) << body << " was never shown";
      EXPECT_EQ(stored[body], 1) << body;
      EXPECT_EQ(shown_ids[body].size(), 1u) << body << " was shown with different ids";
      stored_twice += stored[body] > 1 ? 1 : 0;
      shown_twice += shown[body] > 1 ? 1 : 0;
    }
  }
  std::cout << "[ figures  ] " << kSenders * kFollowedEach << " sends by " << kSenders << " processes in " << seconds
            << " s, " << delivered << " delivered directly, " << read_file(root() / "rounds")
            << " followers killed; " << stored_twice << " stored twice, " << shown_twice << " shown twice\n";
}

}  // namespace
}  // namespace lumo
