// One id rule, one escaping point and one resolution of each perch, tried
// through the built program: hostile ids in every place a command takes one,
// output that must never carry a raw control character, a perch directory
// that sits where its id does not say, and an agent that appears while
// `stop --all` runs.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/spool.hpp"
#include "support/one_call.hpp"
#include "support/platform_facts.hpp"
#include "support/spool_rows.hpp"
#include "support/lumo_cli.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_home.hpp"
#include "support/started_program.hpp"

namespace lumo {
namespace {

using testing_support::once;

namespace stdfs = std::filesystem;
using namespace testing_support;

// Ids that hold something a terminal could be steered by: C0, ESC with a
// colour sequence, DEL, a C1 control (CSI) and a right-to-left override.
const std::vector<std::string> kHostileIds = {
    "a\x01" "b", "nope\x1b[31m", "a\x7f" "b", "a\xc2\x9b" "b", "a\xe2\x80\xae" "b",
};

// The first raw byte of `text` that a terminal would act on (C0 but line feed
// and tab, DEL, C1, the bidirectional marks), as a description; none when clean.
std::optional<std::string> raw_control(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return "byte " + std::to_string(c) + " at " + std::to_string(i);
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return "C1 control at " + std::to_string(i);
    }
    if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const auto last = static_cast<unsigned char>(text[i + 2]);
      if (last == 0x8e || last == 0x8f || (last >= 0xaa && last <= 0xae)) return "bidi mark at " + std::to_string(i);
    }
    if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x81) {
      const auto last = static_cast<unsigned char>(text[i + 2]);
      if (last >= 0xa6 && last <= 0xa9) return "bidi isolate at " + std::to_string(i);
    }
  }
  return std::nullopt;
}

std::string shown(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args) text += "[" + a + "] ";
  return text;
}

void expect_clean_output(const std::vector<std::string>& args, const Ran& ran) {
  EXPECT_EQ(raw_control(ran.out), std::nullopt) << shown(args) << "stdout: " << ran.out;
  EXPECT_EQ(raw_control(ran.err), std::nullopt) << shown(args) << "stderr: " << ran.err;
}

class OneRule : public ScratchHome {};

TEST_F(OneRule, AHostileIdIsAUsageErrorWhereverACommandTakesIt) {
  make_perch("bob", "listener", reaped_pid(), false);
  for (const std::string& id : kHostileIds) {
    SCOPED_TRACE(shown({id}));
    // The id given on the command line, and the same id in $LUMO.
    const std::vector<std::vector<std::string>> given = {
        {"join", id},      {"join", "kid-avel", "--parent", id}, {"leave", id},
        {"inbox", id},     {"drain", id},                        {"send", "--from", id, "bob", "hi"},
        {"ring", "--from", id, "--timeout", "0", "bob", "hi"},
    };
    const std::vector<std::vector<std::string>> from_lumo = {
        {"send", "bob", "hi"}, {"ring", "--timeout", "0", "bob", "hi"}, {"inbox"}, {"leave"}, {"drain"}, {"whoami"},
    };
    set_env("LUMO", std::nullopt);
    for (const auto& args : given) {
      const Ran ran = run_lumo(args);
      EXPECT_EQ(ran.status, 2) << shown(args) << ran.err;
      EXPECT_EQ(ran.out, "") << shown(args);
      EXPECT_NE(ran.err.find("not a perch id"), std::string::npos) << shown(args) << ran.err;
      expect_clean_output(args, ran);
    }
    set_env("LUMO", id);
    for (const auto& args : from_lumo) {
      const Ran ran = run_lumo(args);
      EXPECT_EQ(ran.status, 2) << shown(args) << ran.err;
      EXPECT_EQ(ran.out, "") << shown(args);
      EXPECT_NE(ran.err.find("$LUMO"), std::string::npos) << shown(args) << ran.err;
      expect_clean_output(args, ran);
    }
  }
  EXPECT_TRUE(pending_count(once(lumery() / "bob")).value_or(-1) == 0) << "nothing was sent under a hostile sender";
}

// Ids that Windows would change or take for itself, and the lumery's own
// names: the same usage error on every system, wherever a command takes an
// id, and nothing is made in the lumery.
TEST_F(OneRule, AnIdAFileSystemWouldChangeIsAUsageErrorEverywhere) {
  make_perch("bob", "listener", reaped_pid(), false);
  const auto before = tree_snapshot(lumery());
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"alice.", "cannot end with a dot or a space"},
      {"alice ", "cannot end with a dot or a space"},
      {"con", "names CON"},
      {"Com1.log", "names COM1"},
      {"lpt\u00b9", "names LPT\u00b9"},
      {".registry", "a name the lumery keeps for itself"},
      {".Session-Cache", "a name the lumery keeps for itself"},
  };
  for (const auto& [id, reason] : ids) {
    SCOPED_TRACE(shown({id}));
    const std::vector<std::vector<std::string>> given = {
        {"join", id},  {"join", "kid-avel", "--parent", id}, {"leave", id}, {"inbox", id},
        {"drain", id}, {"send", "--from", id, "bob", "hi"},
    };
    for (const auto& args : given) {
      const ScopedEnv lumo("LUMO", std::nullopt);
      const Ran ran = run_lumo(args);
      EXPECT_EQ(ran.status, 2) << shown(args) << ran.err;
      EXPECT_EQ(ran.out, "") << shown(args);
      EXPECT_NE(ran.err.find("is not a perch id: "), std::string::npos) << shown(args) << ran.err;
      EXPECT_NE(ran.err.find(reason), std::string::npos) << shown(args) << ran.err;
    }
    const ScopedEnv lumo("LUMO", id);
    const Ran ran = run_lumo({"whoami"});
    EXPECT_EQ(ran.status, 2) << ran.err;
    EXPECT_NE(ran.err.find(reason), std::string::npos) << ran.err;
  }
  EXPECT_EQ(tree_snapshot(lumery()), before);
  EXPECT_TRUE(pending_count(once(lumery() / "bob")).value_or(-1) == 0);
}

// Ids that differ only in letter case, by Unicode's simple uppercase
// mapping, name one perch in every command on every system, and the perch
// keeps the id it was first written with: no second directory is made.
TEST_F(OneRule, AnIdInOtherLetterCaseReachesThePerchInEveryCommand) {
  LiveChild alice_agent;
  LiveChild elodie_agent;
  const ScopedEnv no_lumo("LUMO", std::nullopt);
  ASSERT_EQ(run_lumo({"join", "alice", "--pid", std::to_string(alice_agent.pid())}).status, 0);
  ASSERT_EQ(run_lumo({"join", "\u00e9lodie", "--pid", std::to_string(elodie_agent.pid())}).status, 0);
  make_perch("bob", "listener", reaped_pid(), false);
  const auto names = [&] {
    std::vector<std::string> found;
    for (const auto& entry : stdfs::directory_iterator(lumery())) {
      const std::u8string name = entry.path().filename().u8string();
      if (entry.is_directory()) found.emplace_back(name.begin(), name.end());
    }
    std::ranges::sort(found);
    return found;
  };
  // Names are UTF-8 on every system (a narrow path on Windows would use the code page).
  const stdfs::path elodie = lumery() / stdfs::path(u8"\u00e9lodie");
  const auto before = names();

  const Ran sent = run_lumo({"send", "--from", "bob", "ALICE", "to alice"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  const Ran accented = run_lumo({"send", "--from", "BOB", "\u00c9LODIE", "to \u00e9lodie"});
  EXPECT_EQ(accented.status, 0) << accented.err;
  EXPECT_EQ(spool_bodies(lumery() / "alice"), std::vector<std::string>{"to alice"});
  EXPECT_EQ(spool_bodies(elodie), std::vector<std::string>{"to \u00e9lodie"});

  const Ran peeked = run_lumo({"inbox", "--peek", "Alice"});
  EXPECT_EQ(peeked.status, 0) << peeked.err;
  EXPECT_NE(peeked.out.find("to alice"), std::string::npos) << peeked.out;
  {
    const ScopedEnv as("LUMO", "ALICE");
    EXPECT_EQ(run_lumo({"whoami", "--json"}).out, R"({"lumo_id":"ALICE","is_live":true})" "\n");
  }
  const Ran held = run_lumo({"join", "\u00c9LODIE"});
  EXPECT_EQ(held.status, 1) << held.out;
  EXPECT_NE(held.err.find("perch \"\u00e9lodie\" is held by running process"), std::string::npos) << held.err;

  const Ran left = run_lumo({"leave", "\u00c9lodie"});
  EXPECT_EQ(left.status, 0) << left.err;
  EXPECT_FALSE(stdfs::exists(elodie / "ready"));
  const Ran stopped = run_lumo({"stop", "ALICE"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_TRUE(alice_agent.wait_exited(5000)) << "stop ALICE did not end alice's agent";
  EXPECT_EQ(names(), before) << "a directory was made for an id in other case";
}

// Two directories whose names are the same under the fold, side by side (as
// an older build or another tool could leave them where names are compared
// exactly): the doctor names the later one, beyond ASCII as within it.
TEST_F(OneRule, TheDoctorNamesPerchesWhoseIdsFoldAlike) {
  if (!names_are_case_sensitive(root())) GTEST_SKIP() << "such names are one directory on this file system";
  ASSERT_EQ(run_lumo({"init"}).status, 0);
  for (const char* id : {"\u00c9mile", "\u00e9mile", "Bob", "BOB", "\u03c3\u03bf\u03c6\u03af\u03b1",
                         "\u03a3\u039f\u03a6\u038a\u0391", "stra\u00dfe", "STRASSE"}) {
    make_perch(id, "listener", reaped_pid(), false);
  }
  const Ran doctor = run_lumo({"doctor", "--json"});
  const nlohmann::json report = output_json(doctor);
  ASSERT_TRUE(report.is_object()) << doctor.out << doctor.err;
  std::vector<std::string> flagged;
  for (const auto& check : report["checks"]) {
    if (check.value("detail", "").find("differs only in letter case") != std::string::npos) {
      flagged.push_back(check.value("name", ""));
    }
  }
  std::ranges::sort(flagged);
  EXPECT_EQ(flagged, (std::vector<std::string>{"perch:Bob", "perch:\u00e9mile", "perch:\u03c3\u03bf\u03c6\u03af\u03b1"}))
      << doctor.out;
}

// Ids the rule took in last (* ? < > | " and the console's devices), which
// earlier builds let through: no new perch takes one, and a perch that has
// one keeps working for reading, leaving and stopping; the doctor names it.
TEST_F(OneRule, APerchOfAnIdTheRuleNowRefusesCanStillBeReadLeftAndStopped) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows cannot store such names, so no such perch can be there";
#endif
  LiveChild star_agent;
  LiveChild console_agent;
  const std::string star = "a*b";
  const std::string console = "CONIN$.txt";
  make_perch(star, "listener", star_agent.pid(), true);
  make_perch(console, "listener", console_agent.pid(), true);
  make_perch("bob", "listener", reaped_pid(), false);
  ASSERT_TRUE(enqueue_message(once(lumery() / star), "bob", "one"));
  ASSERT_TRUE(enqueue_message(once(lumery() / star), "bob", "two"));
  const ScopedEnv no_lumo("LUMO", std::nullopt);

  for (const std::string& id : {star, console, std::string("x?y"), std::string("conout$")}) {
    SCOPED_TRACE(id);
    const Ran joined = run_lumo({"join", id});
    EXPECT_EQ(joined.status, 2) << joined.err;
    EXPECT_NE(joined.err.find("is not a perch id: "), std::string::npos) << joined.err;
  }
  const Ran peeked = run_lumo({"inbox", "--peek", star});
  EXPECT_EQ(peeked.status, 0) << peeked.err;
  EXPECT_NE(peeked.out.find("two"), std::string::npos) << peeked.out;
  {
    const ScopedEnv as("LUMO", star);
    const Ran read = run_lumo({"inbox", "--json"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(output_json(read).size(), 2u) << read.out;
  }
  const Ran drained = run_lumo({"drain", star});
  EXPECT_EQ(drained.status, 0) << drained.err;
  const Ran left = run_lumo({"leave", star});
  EXPECT_EQ(left.status, 0) << left.err;
  EXPECT_FALSE(stdfs::exists(lumery() / star / "ready"));

  const Ran doctor = run_lumo({"doctor", "--json"});
  for (const std::string& id : {star, console}) {
    EXPECT_NE(doctor.out.find("\"perch:" + id + "\",\"status\":\"warn\",\"detail\":\"not a perch id: "),
              std::string::npos)
        << id << ": " << doctor.out;
  }
  const Ran stopped = run_lumo({"stop", "--json", console});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_TRUE(console_agent.wait_exited(5000)) << "stop did not end the agent of " << console;
  EXPECT_FALSE(stdfs::exists(lumery() / console / "ready"));

  // Where no such perch is, the id is refused as ever, and nothing is made.
  const Ran missing = run_lumo({"inbox", "x*y"});
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.err.find("none can be: a perch id cannot hold"), std::string::npos) << missing.err;
  const Ran not_stopped = run_lumo({"stop", "x*y"});
  EXPECT_NE(not_stopped.out.find("nothing stopped: a perch id cannot hold"), std::string::npos) << not_stopped.out;
  EXPECT_FALSE(stdfs::exists(lumery() / "x*y"));
}

TEST_F(OneRule, NoCommandWritesARawControlCharacter) {
#ifdef _WIN32
  GTEST_SKIP() << "file names cannot hold control characters on Windows";
#endif
  // A perch directory, a sender and a body that all hold control characters.
  const std::string hostile = "evil\x1b]0;title\x07\xe2\x80\xae";
  make_perch(hostile, "listener", reaped_pid(), true);
  make_perch("reader", "listener", reaped_pid(), false);
  ASSERT_TRUE(enqueue_message(once(lumery() / "reader"), hostile, "line\x1b[2J\nsecond\xc2\x9b" "1m line"));
  const std::vector<std::vector<std::string>> runs = {
      {"list"},
      {"list", "--include-avels"},
      {"doctor"},
      {"send", hostile, "hi"},
      {"send", "--from", "reader", "no-such\x1b[31m", "hi"},
      {"stop", hostile},
      {"inbox", "--peek", "reader"},
      {"inbox", "reader"},
      {"leave", "missing"},
      {"help", "no-such\x1b[31m"},
      {"no-such\x1b[31m"},
      {"list", "--no-such\x1b[31m"},
      {"--color", "blue\x1b[31m", "list"},
  };
  for (const auto& args : runs) {
    const Ran ran = run_lumo(args);
    expect_clean_output(args, ran);
  }
  // A home whose own path holds an escape sequence, named by init and by an error.
  set_env("ZET_HOME", (root() / "home\x1b[31m").string());
  expect_clean_output({"init"}, run_lumo({"init"}));
  write_file(root() / "file\x1b[31m", "x");
  set_env("ZET_HOME", (root() / "file\x1b[31m" / "zet").string());
  const Ran failed = run_lumo({"list"});
  EXPECT_EQ(failed.status, 1);
  expect_clean_output({"list"}, failed);
}

TEST_F(OneRule, AFlatAvelPerchIsCountedListedAndReported) {
  // "gamma-avel" names a perch nested under "gamma"; this one sits flat.
  const stdfs::path flat = make_perch("gamma-avel", "listener", reaped_pid(), false);
  make_perch("gamma", "listener", reaped_pid(), false);
  ASSERT_TRUE(enqueue_message(once(flat), "bob", "one"));
  ASSERT_TRUE(enqueue_message(once(flat), "bob", "two"));

  const Ran listed = run_lumo({"list", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  bool found = false;
  const nlohmann::json rows = output_json(listed);
  for (const auto& row : rows["offline"]) {
    if (row["id"] == "gamma-avel") {
      found = true;
      EXPECT_EQ(row["pending"], 2) << "the row counts the spool of the directory it lists";
    }
  }
  EXPECT_TRUE(found) << listed.out << listed.err;

  const Ran doctor = run_lumo({"doctor", "--json"});
  bool reported = false;
  const nlohmann::json checks = output_json(doctor);
  for (const auto& check : checks["checks"]) {
    const std::string detail = check["detail"].get<std::string>();
    if (check["name"] == "perch:gamma-avel" && detail.find("outside its parent") != std::string::npos) {
      reported = true;
      EXPECT_EQ(check["status"], "warn");
      EXPECT_NE(detail.find("2 waiting"), std::string::npos) << check.dump();
    }
  }
  EXPECT_TRUE(reported) << doctor.out;
  EXPECT_TRUE(doctor.status == 0 || doctor.status == 1) << doctor.err;

  const Ran read = run_lumo({"inbox", "gamma-avel"});
  EXPECT_EQ(read.status, 1);
  EXPECT_NE(read.err.find("doctor"), std::string::npos) << "the error says why the directory is not the perch: "
                                                        << read.err;
  EXPECT_EQ(pending_count(once(flat)).value_or(-1), 2) << "nothing was taken from the stray spool";
}

TEST_F(OneRule, StopAllEndsAnAgentWhosePerchAppearsWhileItRuns) {
  LiveChild late;
  const std::string out = (root() / "out").string();
  const std::string err = (root() / "err").string();
  stdfs::create_directories(lumery());
  auto stop = Started::start(LUMO_BINARY, {"stop", "--all", "--json"}, out, err);
  if (!stop) GTEST_SKIP() << "the tests cannot start programs of their own here";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  make_perch("late", "live", late.pid(), /*ready=*/true);
  const Ended ended = stop->wait();
  EXPECT_TRUE(ended.exited);
  EXPECT_EQ(ended.status, 0) << read_file(err);
  EXPECT_EQ(read_file(out), "{\"stopped\":[\"late\"],\"mode\":\"all\"}\n");
  EXPECT_TRUE(late.wait_exited(3000)) << "the agent that appeared 0.2 s in was not ended";
}

}  // namespace
}  // namespace lumo
