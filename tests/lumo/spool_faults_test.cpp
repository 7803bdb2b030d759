// The spool under faults, driven through the built program: senders killed at
// random moments, a spool locked by another process for longer than the busy
// time-out, and a spool that cannot be a database.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <set>

#include "common/util/sqlite.hpp"
#include "support/lumo_cli.hpp"
#include "support/scratch_home.hpp"
#include "support/spool_rows.hpp"
#include "support/started_program.hpp"

namespace lumo {
namespace {

namespace stdfs = std::filesystem;
using namespace testing_support;
using Clock = std::chrono::steady_clock;

class SpoolFaults : public ScratchHome {
 protected:
  // An offline perch: a record naming a dead process and no ready file.
  stdfs::path offline_perch(const std::string& id) { return make_perch(id, "listener", reaped_pid(), false); }

  static std::int64_t pending_of(const Ran& list, const std::string& id) {
    const auto json = output_json(list);
    if (!json.is_object()) return -1;
    for (const char* group : {"online", "offline"}) {
      for (const auto& row : json.value(group, nlohmann::json::array())) {
        if (row.value("id", "") == id) return row.value("pending", -1);
      }
    }
    return -1;
  }

  // lumo run with `args` while the spools of `perches` are replaced by
  // spools of the documented layout that another writer holds (see
  // LockedPlainSpool), released again before this returns; and how long
  // the run took, in milliseconds.
  std::pair<Ran, long> run_while_held(const std::vector<std::string>& perches, const std::vector<std::string>& args) {
    std::vector<std::unique_ptr<LockedPlainSpool>> held;
    for (const std::string& id : perches) {
      std::error_code ec;
      stdfs::remove(lumery() / id / "spool.db", ec);
      held.push_back(std::make_unique<LockedPlainSpool>(lumery() / id));
      if (!held.back()->held()) ADD_FAILURE() << "the spool of " << id << " could not be held";
    }
    const auto started = Clock::now();
    Ran ran = run_lumo(args, std::nullopt, std::chrono::milliseconds(60000));
    const long waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    return {std::move(ran), waited};
  }
};

// A sender killed while it opens, writes or closes the spool may lose its own
// message, but never one that was confirmed, and never the spool.
TEST_F(SpoolFaults, SendersKilledAtRandomMomentsLoseNothingConfirmed) {
  if (early_kills_leave_console_hosts()) {
    GTEST_SKIP() << "a sender killed while it starts leaves its console host running, which keeps this test's "
                    "output open past its end";
  }
  const stdfs::path dir = offline_perch("inbox");
  ASSERT_EQ(run_lumo({"send", "inbox", "warm-up"}).status, 0);
  // The kills are spread over the time of a send to a spool that exists, as
  // every send below is: the first send also makes the spool, and taking its
  // time would leave most senders done before their kill.
  const auto started = Clock::now();
  ASSERT_EQ(run_lumo({"send", "inbox", "warm-up 2"}).status, 0);
  const auto one_send = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<long> delay(0, one_send + one_send / 4);
  const std::string out = (root() / "out").string();
  const std::string err = (root() / "err").string();

  std::set<std::string> attempted{"warm-up", "warm-up 2"};
  std::vector<std::string> confirmed{"warm-up", "warm-up 2"};
  int kills = 0;
  for (int round = 0; kills < 60 && round < 600; ++round) {
    const std::string body = "kill-round-" + std::to_string(round);
    attempted.insert(body);
    auto sender = Started::start(LUMO_BINARY, {"send", "--from", "killer", "inbox", body}, out, err);
    if (!sender) GTEST_SKIP() << "the tests cannot start and kill programs here";
    sleep_us(delay(rng));
    sender->kill_now();
    const Ended ended = sender->wait();
    if (ended.killed) {
      ++kills;
    } else {
      ASSERT_TRUE(ended.exited);
      ASSERT_EQ(ended.status, 0) << read_file(err);
      confirmed.push_back(body);
    }
  }
  EXPECT_GE(kills, 50);

  EXPECT_EQ(spool_integrity(dir), "ok");
  const std::vector<std::string> rows = spool_bodies(dir);
  const std::set<std::string> distinct(rows.begin(), rows.end());
  EXPECT_EQ(distinct.size(), rows.size()) << "a message was stored twice";
  for (const std::string& body : confirmed) EXPECT_TRUE(distinct.contains(body)) << body << " was lost";
  for (const std::string& body : rows) EXPECT_TRUE(attempted.contains(body)) << body << " was never sent";

  // The spool still takes messages and counts them.
  const Ran after = run_lumo({"send", "inbox", "after the kills"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(spool_bodies(dir).back(), "after the kills");
  EXPECT_EQ(pending_of(run_lumo({"list", "--json"}), "inbox"), static_cast<std::int64_t>(rows.size() + 1));
  std::cout << "[ figures  ] " << kills << " kills, " << confirmed.size() << " confirmed sends, " << rows.size()
            << " rows (" << rows.size() - confirmed.size() << " from killed senders), first send " << one_send
            << " us\n";
}

TEST_F(SpoolFaults, LockedSpoolFailsWithinTheBusyTimeoutThenRecovers) {
  const stdfs::path dir = offline_perch("inbox");
  ASSERT_EQ(run_lumo({"send", "inbox", "before"}).status, 0);
  {
    auto holder = sqlite::Database::open(dir / "spool.db");
    ASSERT_TRUE(holder.has_value());
    ASSERT_TRUE(holder
                    ->exec("BEGIN EXCLUSIVE; INSERT INTO messages (from_id, body, created_at) "
                           "VALUES ('holder', 'held', 0)")
                    .has_value());
    const auto started = Clock::now();
    const Ran blocked = run_lumo({"send", "inbox", "while locked"});
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    EXPECT_EQ(blocked.status, 1);
    EXPECT_EQ(blocked.out, "");
    EXPECT_TRUE(blocked.err.starts_with("lumo: ")) << blocked.err;
    EXPECT_NE(blocked.err.find("locked"), std::string::npos) << blocked.err;
    EXPECT_GE(waited.count(), 4500) << "gave up before the busy time-out";
    EXPECT_LE(waited.count(), 6500) << "waited longer than one busy time-out";
    std::cout << "[ figures  ] locked send answered after " << waited.count() << " ms\n";
    ASSERT_TRUE(holder->exec("ROLLBACK").has_value());
  }
  const Ran after = run_lumo({"send", "inbox", "after release"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(spool_bodies(dir), (std::vector<std::string>{"before", "after release"}));
  EXPECT_EQ(spool_integrity(dir), "ok");
}

// A spool of the documented layout, without the columns lumo adds, held by
// another writer: each command gives up within its own limit, saying why,
// instead of waiting the busy time-out once per step of bringing the spool
// up to date; and once the writer lets go, the spool takes messages again.
TEST_F(SpoolFaults, LockedPlainSpoolFailsEachCommandWithinItsLimit) {
  struct Case {
    const char* name;
    std::vector<std::string> locked;  // perches whose spools are held
    std::vector<std::string> args;
    std::string said;                 // in standard error
    long least_ms, most_ms;
  };
  const std::string lumo_locked = "lumo: database is locked\n";
  const Case cases[] = {
      {"send", {"inbox"}, {"send", "inbox", "while locked"},
       "lumo: inbox: the message could not be queued: database is locked\n", 4500, 9000},
      // One deadline for the whole send: the second target gets what the first left.
      {"send to two", {"inbox", "other"}, {"send", "-m", "while locked", "inbox", "other"},
       "lumo: other: the message could not be queued: database is locked\n", 4500, 9000},
      {"inbox", {"inbox"}, {"inbox", "inbox"}, lumo_locked, 4500, 9000},
      {"inbox --peek", {"inbox"}, {"inbox", "--peek", "inbox"}, lumo_locked, 4500, 9000},
      // The ring's own time bounds its look at the asker's spool.
      {"ring, asker locked", {"inbox"}, {"ring", "--from", "inbox", "--timeout", "2", "bob", "ping"}, lumo_locked,
       1500, 4000},
      {"ring, target locked", {"inbox"}, {"ring", "--from", "bob", "--timeout", "30", "inbox", "ping"},
       "lumo: the message could not be queued: database is locked\n", 4500, 9000},
      // One deadline for all the messages acknowledged, not a busy time-out each.
      {"ack of three", {"inbox"},
       {"ack", "--perch", "inbox", std::string(32, 'a'), std::string(32, 'b'), std::string(32, 'c')}, lumo_locked,
       4500, 9000},
  };
  for (const std::string id : {"inbox", "other", "bob"}) offline_perch(id);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [ran, waited] = run_while_held(c.locked, c.args);
    EXPECT_EQ(ran.status, 1) << ran.err;
    EXPECT_NE(ran.err.find(c.said), std::string::npos) << ran.err;
    EXPECT_GE(waited, c.least_ms) << "gave up before waiting";
    EXPECT_LE(waited, c.most_ms) << "waited past its limit";
    std::cout << "[ figures  ] " << c.name << ": failed after " << waited << " ms\n";
    if (c.args[0] == "send") {
      const Ran after = run_lumo({"send", c.locked.front(), "after release"});
      EXPECT_EQ(after.status, 0) << after.err;
      EXPECT_EQ(spool_bodies(lumery() / c.locked.front()),
                (std::vector<std::string>{"committed", "after release"}));
    }
  }
}

// The perches, and what a perch sent and talked about, read while other
// writers hold spools of the documented layout: those spools each cost at
// most what is left of one limit for the whole look, which still answers
// (their counts empty, their receipts unknown, the perch's own side of the
// thread shown); the perch's own spool held fails the look, saying why.
TEST_F(SpoolFaults, LockedPlainSpoolsKeepListStatusAndThreadsWithinTheirLimits) {
  for (const std::string id : {"alice", "inbox", "other", "bob"}) offline_perch(id);
  const auto last_sent = [&] {
    const auto rows = output_json(run_lumo({"status", "--from", "alice", "--json"}));
    return rows.is_array() && !rows.empty() ? rows[0].value("message_id", "") : std::string();
  };
  // A thread over three recipients, each answering the message before.
  ASSERT_EQ(run_lumo({"send", "--from", "alice", "inbox", "first"}).status, 0);
  const std::string first = last_sent();
  ASSERT_EQ(first.size(), 32u);
  ASSERT_EQ(run_lumo({"send", "--from", "alice", "--reply-to", first, "other", "second"}).status, 0);
  ASSERT_EQ(run_lumo({"send", "--from", "alice", "--reply-to", last_sent(), "bob", "third"}).status, 0);

  struct Case {
    const char* name;
    std::vector<std::string> locked;  // perches whose spools are held
    std::vector<std::string> args;
    int status;
    std::string out, err;  // in standard output and standard error; each empty when nothing is
    long least_ms, most_ms;
  };
  const std::vector<std::string> recipients{"inbox", "other", "bob"};
  const std::vector<std::string> status_args{"status", "--from", "alice"};
  const std::vector<std::string> thread_args{"inbox", "--thread", first, "alice"};
  // The perch's own spool last: holding it replaces what it recorded.
  const Case cases[] = {
      {"list", recipients, {"list", "--json"}, 0, R"({"id":"inbox","pending":0,)", "", 4500, 9000},
      {"status, recipients locked", recipients, status_args, 0, "to inbox: unknown\n", "", 4500, 9000},
      {"thread, recipients locked", recipients, thread_args, 0, "third\n", "", 4500, 9000},
      {"status, own spool locked", {"alice"}, status_args, 1, "", "lumo: database is locked\n", 4500, 9000},
      {"thread, own spool locked", {"alice"}, thread_args, 1, "", "lumo: database is locked\n", 4500, 9000},
      // The send waits for its own record within its limit, then for the
      // reading no longer than it was asked to.
      {"send --wait-read 1, own spool locked", {"alice"},
       {"send", "--from", "alice", "--wait-read", "1", "inbox", "waited for"}, 1, "inbox: stored (message ", "",
       4500, 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [ran, waited] = run_while_held(c.locked, c.args);
    EXPECT_EQ(ran.status, c.status) << ran.err;
    for (const auto& [shown, said] : {std::pair{&ran.out, &c.out}, std::pair{&ran.err, &c.err}}) {
      if (said->empty()) {
        EXPECT_EQ(*shown, "");
      } else {
        EXPECT_NE(shown->find(*said), std::string::npos) << *shown;
      }
    }
    EXPECT_GE(waited, c.least_ms) << "gave up before waiting";
    EXPECT_LE(waited, c.most_ms) << "waited past its limit";
    std::cout << "[ figures  ] " << c.name << ": answered after " << waited << " ms\n";
  }
}

// A spool.db that is not a database, or not a file: send fails with an error,
// list counts nothing, the doctor has no spool finding for it, and the perch
// directory is exactly as it was.
TEST_F(SpoolFaults, SpoolThatIsNoDatabaseIsReportedAndLeftAlone) {
  struct Case {
    const char* id;
    void (*make)(const stdfs::path& spool);
  };
  const Case cases[] = {
      {"garbage",
       [](const stdfs::path& spool) {
         write_file(spool, "this is not a database\n" + std::string(5000, 'x'));
       }},
      {"directory",
       [](const stdfs::path& spool) {
         stdfs::create_directories(spool);
         write_file(spool / "inside", "kept");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const stdfs::path dir = offline_perch(c.id);
    c.make(dir / "spool.db");
    const auto before = tree_snapshot(dir);

    const Ran sent = run_lumo({"send", "--json", c.id, "hello"});
    EXPECT_EQ(sent.status, 1);
    EXPECT_EQ(sent.out, "");
    EXPECT_TRUE(sent.err.starts_with("lumo: ")) << sent.err;

    const Ran listed = run_lumo({"list", "--json"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(pending_of(listed, c.id), 0) << listed.out;

    const Ran doctor = run_lumo({"doctor", "--json"});
    EXPECT_TRUE(doctor.status == 0 || doctor.status == 1) << doctor.status;
    EXPECT_EQ(doctor.err, "");
    const auto checks = output_json(doctor);
    ASSERT_TRUE(checks.is_object()) << doctor.out;
    for (const auto& row : checks["checks"]) EXPECT_NE(row.value("name", ""), std::string("spool:") + c.id);

    EXPECT_EQ(tree_snapshot(dir), before);
  }
}

// Permission bits stop every user but the superuser; the test needs a user
// they stop.
TEST_F(SpoolFaults, ReadOnlyPerchDirectoryIsReportedAndLeftAlone) {
  const stdfs::path dir = offline_perch("sealed");
  stdfs::permissions(dir, stdfs::perms::owner_read | stdfs::perms::owner_exec);
  const bool writable = [&] {
    write_file(dir / "probe", "x");
    const bool made = stdfs::exists(dir / "probe");
    stdfs::remove(dir / "probe");
    return made;
  }();
  if (writable) {
    stdfs::permissions(dir, stdfs::perms::owner_all);
    GTEST_SKIP() << "permission bits do not stop this user's writes (superuser); the unwritable spool is "
                    "covered by SpoolThatIsNoDatabaseIsReportedAndLeftAlone";
  }
  const auto before = tree_snapshot(dir);
  const Ran sent = run_lumo({"send", "sealed", "hello"});
  EXPECT_EQ(sent.status, 1);
  EXPECT_TRUE(sent.err.starts_with("lumo: ")) << sent.err;
  EXPECT_EQ(pending_of(run_lumo({"list", "--json"}), "sealed"), 0);
  EXPECT_EQ(tree_snapshot(dir), before);
  stdfs::permissions(dir, stdfs::perms::owner_all);
}

}  // namespace
}  // namespace lumo
