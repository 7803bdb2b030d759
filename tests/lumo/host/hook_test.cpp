// The host's hooks through the built `lumo`: recorded payloads in, the perch,
// the session cache, the exported variables and the printed text out; and the
// settings-file install that must leave everything else as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/spool.hpp"
#include "support/lumo_cli.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

using testing_support::own_pid;
using testing_support::Ran;
using testing_support::read_file;
using testing_support::run_lumo;
using testing_support::ScopedEnv;
using testing_support::write_file;
namespace stdfs = std::filesystem;

std::string payload(const std::string& session, const std::string& event, const std::string& extra = "") {
  return R"({"session_id":")" + session + R"(","transcript_path":"/tmp/t.jsonl","cwd":"/work/My Project",)" +
         R"("hook_event_name":")" + event + "\"" + extra + "}";
}

std::string start_payload(const std::string& session, const std::string& source) {
  return payload(session, "SessionStart", R"(,"source":")" + source + "\"");
}

std::string stop_payload(const std::string& session, bool active) {
  return payload(session, "Stop", std::string(R"(,"stop_hook_active":)") + (active ? "true" : "false"));
}

// The perch id recorded for a session in the session cache; empty when none.
std::string cached_id(const stdfs::path& lumery, const std::string& session) {
  std::string found;
  if (!stdfs::exists(lumery / ".session-cache")) return found;
  const std::string text = read_file(lumery / ".session-cache");
  std::size_t lines_for_session = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto end = text.find('\n', pos);
    const std::string line = text.substr(pos, end - pos);
    if (line.starts_with(session + "\t")) {
      found = line.substr(session.size() + 1);
      ++lines_for_session;
    }
    pos = end == std::string::npos ? text.size() : end + 1;
  }
  EXPECT_LE(lines_for_session, 1u) << text;
  return found;
}

class HookTest : public testing_support::ScratchHome {
 protected:
  void SetUp() override {
    ScratchHome::SetUp();
    user_home_ = root() / "user-home";
    stdfs::create_directories(user_home_);
    env_file_ = root() / "claude-env";
    home_env_.emplace("HOME", user_home_.string());
    profile_env_.emplace("USERPROFILE", user_home_.string());
    env_file_env_.emplace("CLAUDE_ENV_FILE", env_file_.string());
  }
  void TearDown() override {
    env_file_env_.reset();
    profile_env_.reset();
    home_env_.reset();
    ScratchHome::TearDown();
  }

  Ran hook(const std::string& event, const std::string& input) {
    Ran ran = run_lumo({"hook", event}, input);
    EXPECT_EQ(ran.status, 0) << event << ": " << ran.err;
    return ran;
  }

  // Starts a session and answers its perch id.
  std::string start(const std::string& session, const std::string& source = "startup") {
    hook("session-start", start_payload(session, source));
    return cached_id(lumery(), session);
  }

  stdfs::path user_home_;
  stdfs::path env_file_;
  std::optional<ScopedEnv> home_env_, profile_env_, env_file_env_;
};

TEST_F(HookTest, SessionStartJoinsRecordsExportsAndTells) {
  const Ran ran = hook("session-start", start_payload("sess-1", "startup"));
  EXPECT_TRUE(ran.err.empty()) << ran.err;
  const std::string id = cached_id(lumery(), "sess-1");
  ASSERT_TRUE(id.starts_with("my-project-")) << id;

  const auto info = nlohmann::json::parse(read_file(lumery() / id / "info.json"));
  EXPECT_EQ(info["lumo_id"], id);
  EXPECT_EQ(info["session_id"], "sess-1");
  EXPECT_EQ(info["state"], "live");
  EXPECT_EQ(info["pid"], own_pid());  // the process that ran the hook, not the hook
  EXPECT_EQ(info["cwd"], "/work/My Project");
  EXPECT_TRUE(stdfs::exists(lumery() / id / "ready"));

  const std::string env = read_file(env_file_);
  EXPECT_NE(env.find("export LUMO='" + id + "'\n"), std::string::npos) << env;
  EXPECT_NE(env.find("export LIVE=" + std::to_string(own_pid()) + "\n"), std::string::npos) << env;

  for (const std::string& part : {"\"" + id + "\"", std::string("No other agent is online"),
                                 std::string("0 messages wait"), std::string("lumo inbox"),
                                 std::string("lumo send")}) {
    EXPECT_NE(ran.out.find(part), std::string::npos) << part << " in:\n" << ran.out;
  }
}

TEST_F(HookTest, TheSameSessionKeepsItsPerchAndAnotherGetsItsOwn) {
  const std::string id = start("sess-1");
  ASSERT_FALSE(id.empty());
  for (const char* source : {"resume", "compact", "clear", "startup"}) {
    const Ran ran = hook("session-start", start_payload("sess-1", source));
    EXPECT_EQ(cached_id(lumery(), "sess-1"), id) << source;
    EXPECT_NE(ran.out.find("\"" + id + "\""), std::string::npos) << source << ": " << ran.out;
  }

  enqueue_message(perch_of(id).dir, "alice", "first");
  const Ran other = hook("session-start", start_payload("sess-2", "startup"));
  const std::string other_id = cached_id(lumery(), "sess-2");
  EXPECT_TRUE(other_id.starts_with("my-project-")) << other_id;
  EXPECT_NE(other_id, id);
  EXPECT_NE(other.out.find("Online: " + id), std::string::npos) << other.out;

  const Ran back = hook("session-start", start_payload("sess-1", "resume"));
  EXPECT_NE(back.out.find("1 message waits"), std::string::npos) << back.out;
}

TEST_F(HookTest, PromptShowsNewMessagesOnce) {
  const std::string id = start("sess-1");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(hook("user-prompt-submit", payload("sess-1", "UserPromptSubmit", R"(,"prompt":"hi")")).out, "");

  enqueue_message(perch_of(id).dir, "alice", "can you review\nmy branch?");
  enqueue_message(perch_of(id).dir, "bob", "lunch");
  const Ran shown = hook("user-prompt-submit", payload("sess-1", "UserPromptSubmit", R"(,"prompt":"hi")"));
  for (const char* part : {"2 new messages", "from alice", "  can you review\n  my branch?", "from bob", "lunch"}) {
    EXPECT_NE(shown.out.find(part), std::string::npos) << part << " in:\n" << shown.out;
  }
  EXPECT_LT(shown.out.find("alice"), shown.out.find("bob"));
  EXPECT_EQ(hook("user-prompt-submit", payload("sess-1", "UserPromptSubmit", R"(,"prompt":"hi")")).out, "");
}

TEST_F(HookTest, StopBlocksOnceForUnseenMessagesThenMarksIdle) {
  const std::string id = start("sess-1");
  ASSERT_FALSE(id.empty());
  enqueue_message(perch_of(id).dir, "alice", "wait, one more thing");

  const Ran blocked = hook("stop", stop_payload("sess-1", false));
  const auto decision = nlohmann::json::parse(blocked.out, nullptr, false);
  ASSERT_TRUE(decision.is_object()) << blocked.out;
  EXPECT_EQ(decision["decision"], "block");
  EXPECT_NE(decision["reason"].get<std::string>().find("wait, one more thing"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(lumery() / id / ".idle-ready"));

  struct Case {
    bool active;
    bool with_message;
  };
  for (const Case c : {Case{true, false}, Case{false, false}, Case{true, true}}) {
    if (c.with_message) enqueue_message(perch_of(id).dir, "bob", "late");
    EXPECT_EQ(hook("stop", stop_payload("sess-1", c.active)).out, "") << c.active << c.with_message;
    EXPECT_TRUE(stdfs::exists(lumery() / id / ".idle-ready"));
    EXPECT_TRUE(stdfs::exists(lumery() / id / "ready"));  // the host still runs
  }
  hook("user-prompt-submit", payload("sess-1", "UserPromptSubmit", R"(,"prompt":"go")"));
  EXPECT_FALSE(stdfs::exists(lumery() / id / ".idle-ready"));
}

TEST_F(HookTest, SessionEndLeavesAndAResumeTakesThePerchBack) {
  const std::string id = start("sess-1");
  ASSERT_FALSE(id.empty());
  hook("session-end", payload("sess-1", "SessionEnd", R"(,"reason":"exit")"));
  EXPECT_FALSE(stdfs::exists(lumery() / id / "ready"));
  EXPECT_TRUE(stdfs::exists(lumery() / id / "info.json"));
  EXPECT_EQ(start("sess-1", "resume"), id);
  EXPECT_TRUE(stdfs::exists(lumery() / id / "ready"));
}

TEST_F(HookTest, BadInputStillExitsZeroWithAtMostOneLine) {
  struct Case {
    const char* name;
    std::optional<std::string> input;
  };
  const std::vector<Case> cases{
      {"no stdin", std::nullopt},
      {"empty", ""},
      {"not json", "{\"session_id\":"},
      {"array", "[1,2]"},
      {"no session", R"({"cwd":"/x","hook_event_name":"Stop"})"},
      {"session not text", R"({"session_id":7})"},
      {"session with a tab", R"({"session_id":"a\tb"})"},
      {"deep", std::string(100000, '[')},
  };
  for (const auto& c : cases) {
    for (const char* event : {"session-start", "user-prompt-submit", "stop", "session-end"}) {
      const Ran ran = run_lumo({"hook", event}, c.input);
      EXPECT_EQ(ran.status, 0) << c.name << " " << event;
      EXPECT_EQ(ran.out, "") << c.name << " " << event;
      EXPECT_LE(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << c.name << " " << event << ": " << ran.err;
    }
  }
  EXPECT_FALSE(stdfs::exists(lumery() / ".session-cache"));
}

TEST_F(HookTest, UnwritableHomeStillExitsZero) {
  write_file(root() / "plain-file", "x");
  ScopedEnv home("ZET_HOME", (root() / "plain-file" / "zet").string());
  const Ran ran = run_lumo({"hook", "session-start"}, start_payload("sess-1", "startup"));
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
}

// --- install / uninstall --------------------------------------------------------

const char* kOtherSettings = R"json({
  "model": "opus",
  "permissions": {"allow": ["Bash(git status)"], "deny": []},
  "hooks": {
    "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "audit.sh", "timeout": 5}]}],
    "SessionStart": [{"matcher": "", "hooks": [{"type": "command", "command": "echo hello"}]}],
    "Stop": [{"hooks": [{"type": "command", "command": "notify-send done"}]}]
  },
  "env": {"A": "1"}
})json";

std::vector<std::string> own_commands(const nlohmann::json& settings) {
  std::vector<std::string> commands;
  for (const auto& [event, groups] : settings["hooks"].items()) {
    for (const auto& group : groups) {
      for (const auto& entry : group["hooks"]) {
        const std::string command = entry.value("command", "");
        if (command.starts_with("lumo hook ")) commands.push_back(event + ": " + command);
      }
    }
  }
  return commands;
}

class HookInstallTest : public HookTest {
 protected:
  stdfs::path settings() const { return user_home_ / ".claude" / "settings.json"; }
};

TEST_F(HookInstallTest, InstallKeepsOtherSettingsIsIdempotentAndUninstallRestores) {
  stdfs::create_directories(settings().parent_path());
  write_file(settings(), kOtherSettings);
  const auto original = nlohmann::json::parse(kOtherSettings);

  ASSERT_EQ(run_lumo({"hook", "install"}).status, 0);
  const std::string once = read_file(settings());
  auto installed = nlohmann::json::parse(once);
  EXPECT_EQ(own_commands(installed),
            (std::vector<std::string>{"SessionEnd: lumo hook session-end", "SessionStart: lumo hook session-start",
                                      "Stop: lumo hook stop", "UserPromptSubmit: lumo hook user-prompt-submit"}));
  EXPECT_EQ(installed["hooks"]["Stop"][0], original["hooks"]["Stop"][0]);
  EXPECT_EQ(installed["hooks"]["SessionStart"][0], original["hooks"]["SessionStart"][0]);
  EXPECT_EQ(installed["hooks"]["PreToolUse"], original["hooks"]["PreToolUse"]);
  for (const char* key : {"model", "permissions", "env"}) EXPECT_EQ(installed[key], original[key]) << key;

  ASSERT_EQ(run_lumo({"hook", "install", "--user"}).status, 0);
  EXPECT_EQ(read_file(settings()), once);

  ASSERT_EQ(run_lumo({"hook", "uninstall"}).status, 0);
  EXPECT_EQ(nlohmann::json::parse(read_file(settings())), original);
  const Ran again = run_lumo({"hook", "uninstall"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(nlohmann::json::parse(read_file(settings())), original);
}

TEST_F(HookInstallTest, DryRunShowsTheChangeAndWritesNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
  };
  for (const Case& c : {Case{"missing file", std::nullopt}, Case{"other settings", kOtherSettings}}) {
    stdfs::remove_all(settings().parent_path());
    stdfs::create_directories(settings().parent_path());
    if (c.before) write_file(settings(), *c.before);
    const Ran ran = run_lumo({"hook", "install", "--dry-run"});
    EXPECT_EQ(ran.status, 0) << c.name;
    EXPECT_NE(ran.out.find("lumo hook user-prompt-submit"), std::string::npos) << c.name << ": " << ran.out;
    EXPECT_EQ(stdfs::exists(settings()), c.before.has_value()) << c.name;
    if (c.before) {
      EXPECT_EQ(read_file(settings()), *c.before) << c.name;
    }
  }
}

TEST_F(HookInstallTest, RefusesSettingsItCannotMergeAndLeavesThemUntouched) {
  struct Case {
    const char* name;
    std::string content;
  };
  const std::vector<Case> cases{
      {"not json", "{\"model\": \"opus\",,}"},
      {"not an object", "[1, 2]"},
      {"hooks not an object", R"({"hooks": []})"},
      {"event not a list", R"({"hooks": {"Stop": {"matcher": ""}}})"},
  };
  stdfs::create_directories(settings().parent_path());
  for (const auto& c : cases) {
    write_file(settings(), c.content);
    for (const char* verb : {"install", "uninstall"}) {
      const Ran ran = run_lumo({"hook", verb});
      EXPECT_EQ(ran.status, 1) << c.name << " " << verb;
      EXPECT_NE(ran.err.find("left unchanged"), std::string::npos) << c.name << ": " << ran.err;
      EXPECT_EQ(read_file(settings()), c.content) << c.name;
    }
  }
}

TEST_F(HookInstallTest, NeverWritesThroughALink) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need privileges under Windows";
#else
  const stdfs::path target = root() / "elsewhere.json";
  write_file(target, "{}");
  stdfs::create_directories(settings().parent_path());
  stdfs::create_symlink(target, settings());
  const Ran ran = run_lumo({"hook", "install"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(read_file(target), "{}");
  EXPECT_TRUE(stdfs::is_symlink(settings()));
#endif
}

}  // namespace
}  // namespace lumo
