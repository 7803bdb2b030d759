// The host's hooks through the built `lumo`: recorded payloads in, the perch,
// the session cache, the exported variables and the printed text out, also
// when nothing can be written and when ids and messages hold control
// characters; and the settings-file install that must leave everything else
// as it was, down to a number's text and the file's permissions, and never
// touch what is not a regular file.

#include <gtest/gtest.h>

#include <future>

#include "common/platform/file_lock.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/spool.hpp"
#include "support/dead_output.hpp"
#include "support/lumo_cli.hpp"
#include "support/one_call.hpp"
#include "support/run_together.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_home.hpp"
#include "support/socket_file.hpp"
#include "support/spool_rows.hpp"
#include "support/started_program.hpp"

namespace lumo {
namespace {

using testing_support::once;

using testing_support::DeadOutput;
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

// The text a held stop gives the session: the host's feedback form for a stop
// that goes on (not a blocking decision, which the host shows as a hook
// error); none when the output is not exactly that.
std::optional<std::string> held_stop_text(const std::string& out) {
  const auto answer = nlohmann::json::parse(out, nullptr, false);
  if (!answer.is_object() || answer.size() != 1 || !answer.contains("hookSpecificOutput")) return std::nullopt;
  const auto& specific = answer["hookSpecificOutput"];
  if (!specific.is_object() || specific.value("hookEventName", "") != "Stop" || !specific.contains("additionalContext") ||
      !specific["additionalContext"].is_string())
    return std::nullopt;
  return specific["additionalContext"].get<std::string>();
}

// What a prompt hook answers: the context for the model (empty when none)
// and the title, when given; none when the output is not that answer.
struct PromptAnswer {
  std::string context;
  std::optional<std::string> title;
};
std::optional<PromptAnswer> prompt_answer(const std::string& out) {
  const auto answer = nlohmann::json::parse(out, nullptr, false);
  if (!answer.is_object() || answer.size() != 1 || !answer.contains("hookSpecificOutput")) return std::nullopt;
  const auto& specific = answer["hookSpecificOutput"];
  if (!specific.is_object() || specific.value("hookEventName", "") != "UserPromptSubmit") return std::nullopt;
  PromptAnswer found{specific.value("additionalContext", ""), std::nullopt};
  if (specific.contains("sessionTitle")) found.title = specific["sessionTitle"].get<std::string>();
  return found;
}

// What a session start answers: the note for the session and the title the
// host shows for it; none when the output is not that answer (a line for the
// person may come beside them).
struct StartAnswer {
  std::string note;
  std::string title;
};
std::optional<StartAnswer> start_answer(const std::string& out) {
  const auto answer = nlohmann::json::parse(out, nullptr, false);
  if (!answer.is_object() || !answer.contains("hookSpecificOutput")) return std::nullopt;
  const auto& specific = answer["hookSpecificOutput"];
  if (!specific.is_object() || specific.value("hookEventName", "") != "SessionStart" ||
      !specific.contains("additionalContext") || !specific["additionalContext"].is_string() ||
      !specific.contains("sessionTitle") || !specific["sessionTitle"].is_string())
    return std::nullopt;
  return StartAnswer{specific["additionalContext"].get<std::string>(), specific["sessionTitle"].get<std::string>()};
}

// The line a hook's answer shows the person (`systemMessage`, its only member);
// empty when the output is not exactly that.
std::string shown_problem(const std::string& out) {
  const auto answer = nlohmann::json::parse(out, nullptr, false);
  if (!answer.is_object() || answer.size() != 1 || !answer.contains("systemMessage") ||
      !answer["systemMessage"].is_string())
    return "";
  return answer["systemMessage"].get<std::string>();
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

// The first character of `text` a terminal or a reader would act on: a C0
// control but the line feed, DEL, a C1 control, a bidirectional mark,
// embedding, override or isolate; described, none when the text is clean.
std::optional<std::string> raw_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto at = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    const unsigned char c = at(0);
    const std::string where = " at byte " + std::to_string(i);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return "control " + std::to_string(c) + where;
    if (c == 0xc2 && at(1) >= 0x80 && at(1) <= 0x9f) return "C1 control" + where;
    if (c == 0xd8 && at(1) == 0x9c) return "arabic letter mark" + where;
    if (c == 0xe2 && at(1) == 0x80 && (at(2) == 0x8e || at(2) == 0x8f || (at(2) >= 0xaa && at(2) <= 0xae)))
      return "bidi mark" + where;
    if (c == 0xe2 && at(1) == 0x81 && at(2) >= 0xa6 && at(2) <= 0xa9) return "bidi isolate" + where;
  }
  return std::nullopt;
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
    // The user's own host directory is never written: --user goes to HOME here.
    config_dir_env_.emplace("CLAUDE_CONFIG_DIR", std::nullopt);
  }
  void TearDown() override {
    config_dir_env_.reset();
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
  std::optional<ScopedEnv> home_env_, profile_env_, env_file_env_, config_dir_env_;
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

  const auto answer = start_answer(ran.out);
  ASSERT_TRUE(answer) << ran.out;
  EXPECT_EQ(answer->title, id);
  for (const std::string& part : {"\"" + id + "\"", std::string("No other agent is online"),
                                 std::string("0 messages wait"), std::string("lumo inbox"),
                                 std::string("lumo send")}) {
    EXPECT_NE(answer->note.find(part), std::string::npos) << part << " in:\n" << answer->note;
  }
}

TEST_F(HookTest, TheSameSessionKeepsItsPerchAndAnotherGetsItsOwn) {
  const std::string id = start("sess-1");
  ASSERT_FALSE(id.empty());
  for (const char* source : {"resume", "compact", "clear", "startup"}) {
    const Ran ran = hook("session-start", start_payload("sess-1", source));
    EXPECT_EQ(cached_id(lumery(), "sess-1"), id) << source;
    const auto answer = start_answer(ran.out);
    ASSERT_TRUE(answer) << source << ": " << ran.out;
    EXPECT_NE(answer->note.find("\"" + id + "\""), std::string::npos) << source << ": " << answer->note;
    EXPECT_EQ(answer->title, id) << source;
  }

  enqueue_message(once(perch_of(id).dir), "alice", "first");
  const Ran other = hook("session-start", start_payload("sess-2", "startup"));
  const std::string other_id = cached_id(lumery(), "sess-2");
  EXPECT_TRUE(other_id.starts_with("my-project-")) << other_id;
  EXPECT_NE(other_id, id);
  const auto other_answer = start_answer(other.out);
  ASSERT_TRUE(other_answer) << other.out;
  EXPECT_NE(other_answer->note.find("Online: " + id), std::string::npos) << other_answer->note;
  EXPECT_EQ(other_answer->title, other_id);

  const auto back = start_answer(hook("session-start", start_payload("sess-1", "resume")).out);
  ASSERT_TRUE(back);
  EXPECT_NE(back->note.find("1 message waits"), std::string::npos) << back->note;
}

TEST_F(HookTest, AClearTakesOverTheHostsPerchAndAForkGetsItsOwn) {
  const std::string id = start("sess-1");
  ASSERT_FALSE(id.empty());
  // The host ends the session and starts a new one, with a new id, in the same process.
  hook("session-end", payload("sess-1", "SessionEnd", R"(,"reason":"clear")"));
  const Ran cleared = hook("session-start", start_payload("sess-2", "clear"));
  EXPECT_EQ(cached_id(lumery(), "sess-2"), id) << cleared.out;
  const auto cleared_answer = start_answer(cleared.out);
  ASSERT_TRUE(cleared_answer) << cleared.out;
  EXPECT_NE(cleared_answer->note.find("before the clear"), std::string::npos) << cleared_answer->note;
  EXPECT_EQ(cleared_answer->title, id);
  EXPECT_TRUE(stdfs::exists(lumery() / id / "ready"));
  EXPECT_EQ(start("sess-2", "compact"), id);

  // A fork arrives as a resumed session lumo has never seen.
  const Ran forked = hook("session-start", start_payload("sess-3", "resume"));
  const std::string fork_id = cached_id(lumery(), "sess-3");
  EXPECT_FALSE(fork_id.empty());
  EXPECT_NE(fork_id, id);
  const auto forked_answer = start_answer(forked.out);
  ASSERT_TRUE(forked_answer) << forked.out;
  EXPECT_EQ(forked_answer->note.find("same perch"), std::string::npos) << forked_answer->note;
  EXPECT_NE(forked_answer->note.find("a new perch"), std::string::npos) << forked_answer->note;
  EXPECT_EQ(forked_answer->title, fork_id);
}

// Starts the host session together-<index> through the start hook.
LUMO_WORKER(session_starter) {
  const Ran ran = run_lumo({"hook", "session-start"}, start_payload("together-" + std::to_string(index), "startup"));
  if (!ran.err.empty()) std::fprintf(stderr, "session %d: %s", index, ran.err.c_str());
  return ran.status;
}

TEST_F(HookTest, SessionsStartingAtOnceKeepEveryCacheLine) {
  constexpr int kSessions = 20;
  const auto statuses = testing_support::run_together(kSessions, "session_starter", {}, root());
  for (int i = 0; i < kSessions; ++i) {
    EXPECT_EQ(statuses[i], 0) << "session " << i;
    EXPECT_FALSE(cached_id(lumery(), "together-" + std::to_string(i)).empty()) << "session " << i << "'s line is lost";
  }
}

TEST_F(HookTest, PromptShowsNewMessagesOnce) {
  const std::string id = start("sess-1");
  ASSERT_FALSE(id.empty());
  // The first prompt gives the perch as the session's title again, and no context.
  const Ran first = hook("user-prompt-submit", payload("sess-1", "UserPromptSubmit", R"(,"prompt":"hi")"));
  const auto titled = prompt_answer(first.out);
  ASSERT_TRUE(titled) << first.out;
  EXPECT_EQ(titled->title, id);
  EXPECT_EQ(titled->context, "");

  enqueue_message(once(perch_of(id).dir), "alice", "can you review\nmy branch?");
  enqueue_message(once(perch_of(id).dir), "bob", "lunch");
  const Ran shown = hook("user-prompt-submit", payload("sess-1", "UserPromptSubmit", R"(,"prompt":"hi")"));
  const auto answer = prompt_answer(shown.out);
  ASSERT_TRUE(answer) << shown.out;
  EXPECT_EQ(answer->title, std::nullopt) << "the title is given at the first prompt only";
  EXPECT_TRUE(answer->context.starts_with("lumo: new mail arrived: 2 messages for perch \"" + id + "\":\n"))
      << answer->context;
  for (const char* part : {"from alice", "  can you review\n  my branch?", "from bob", "lunch"}) {
    EXPECT_NE(answer->context.find(part), std::string::npos) << part << " in:\n" << answer->context;
  }
  EXPECT_LT(answer->context.find("alice"), answer->context.find("bob"));
  EXPECT_EQ(hook("user-prompt-submit", payload("sess-1", "UserPromptSubmit", R"(,"prompt":"hi")")).out, "");
  // A new session of the perch (after a clear or a resume) gives the title again.
  hook("session-start", start_payload("sess-1", "resume"));
  EXPECT_EQ(prompt_answer(hook("user-prompt-submit", payload("sess-1", "UserPromptSubmit", R"(,"prompt":"hi")")).out)->title, id);
}

TEST_F(HookTest, ALongMessageIsShownInPartWithinTheHostsRoomUntilTheRestIsRead) {
  const std::string id = start("sess-1");
  ASSERT_FALSE(id.empty());
  hook("user-prompt-submit", payload("sess-1", "UserPromptSubmit", R"(,"prompt":"hi")"));  // the title
  std::string long_body;
  for (int line = 0; long_body.size() < 30'000; ++line) long_body += "line " + std::to_string(line) + " \"of\" the report\n";
  ASSERT_EQ(run_lumo({"send", "--from", "alice", id, "short first"}).status, 0);
  ASSERT_EQ(run_lumo({"send", "--from", "bob", id, long_body}).status, 0);
  ASSERT_EQ(run_lumo({"send", "--from", "carol", id, "after the long one"}).status, 0);
  struct Case {
    const char* event;
    std::string input;
  };
  const std::vector<Case> events{
      {"user-prompt-submit", payload("sess-1", "UserPromptSubmit", R"(,"prompt":"hi")")},
      {"post-tool-use", payload("sess-1", "PostToolUse", R"(,"tool_name":"Bash")")},
      {"stop", stop_payload("sess-1", false)},
  };
  for (const Case& c : events) {
    const Ran ran = hook(c.event, c.input);
    ASSERT_EQ(ran.status, 0) << ran.err;
    // The whole answer, as the host measures it, stays within its room.
    EXPECT_LE(ran.out.size(), 10'000u) << c.event;
    const auto answer = nlohmann::json::parse(ran.out, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << c.event << ": " << ran.out.substr(0, 300);
    const std::string context = answer["hookSpecificOutput"]["additionalContext"];
    EXPECT_TRUE(context.starts_with("lumo: new mail arrived: 2 messages")) << context.substr(0, 200);
    EXPECT_NE(context.find("short first"), std::string::npos);
    EXPECT_NE(context.find("line 0 \"of\" the report"), std::string::npos);
    const auto rows = testing_support::spool_rows(perch_of(id).dir);
    ASSERT_EQ(rows.size(), 3u);
    const std::string rest = "the rest: lumo inbox " + id + " --message " + std::to_string(rows[1].id);
    EXPECT_NE(context.find(rest), std::string::npos) << context.substr(context.size() - 400);
    EXPECT_NE(context.find("1 more message waits"), std::string::npos);
    EXPECT_EQ(context.find("after the long one"), std::string::npos) << "no room left for it: it waits";
    // The short one counts as delivered, the long one as shown in part, the last still waits.
    EXPECT_EQ(rows[0].delivered, 1);
    EXPECT_EQ(rows[1].delivered, 2);
    EXPECT_EQ(rows[2].delivered, 0);
    // Put back for the next event.
    testing_support::set_delivered(perch_of(id).dir, {0, 0, 0});
  }
  // The sender's receipt says so until the one command shows the rest.
  testing_support::set_delivered(perch_of(id).dir, {1, 2, 1});
  const auto rows = testing_support::spool_rows(perch_of(id).dir);
  const auto state = [&] {
    const auto sent = testing_support::output_json(run_lumo({"inbox", id, "--thread", rows[1].message_id, "--json"}));
    for (const auto& m : sent) {
      if (m["message_id"] == rows[1].message_id) return m["state"].get<std::string>();
    }
    return std::string("none");
  };
  EXPECT_EQ(state(), "shown_in_part");
  EXPECT_TRUE(hook("post-tool-use", payload("sess-1", "PostToolUse", R"(,"tool_name":"Bash")")).out.empty())
      << "a message shown in part is not shown again";
  const Ran whole = run_lumo({"inbox", id, "--message", std::to_string(rows[1].id)});
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_NE(whole.out.find("line 1 \"of\" the report"), std::string::npos);
  EXPECT_GT(whole.out.size(), long_body.size());
  EXPECT_EQ(state(), "delivered");
  const Ran again = run_lumo({"inbox", id, "--message", std::to_string(rows[1].id)});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("shown whole already"), std::string::npos) << again.err;
}

TEST_F(HookTest, MailThatCameDuringAToolCallGoesToTheNextModelCall) {
  const std::string id = start("sess-1");
  ASSERT_FALSE(id.empty());
  const std::string after_tool = payload("sess-1", "PostToolUse", R"(,"tool_name":"Bash")");
  EXPECT_EQ(hook("post-tool-use", after_tool).out, "");
  EXPECT_FALSE(stdfs::exists(lumery() / id / "spool.db")) << "opened the spool with no marker";

  enqueue_message(once(perch_of(id).dir), "alice", "the build is green");
  const Ran shown = hook("post-tool-use", after_tool);
  const auto answer = nlohmann::json::parse(shown.out, nullptr, false);
  ASSERT_TRUE(answer.is_object() && answer.contains("hookSpecificOutput")) << shown.out;
  EXPECT_EQ(answer["hookSpecificOutput"]["hookEventName"], "PostToolUse");
  const std::string context = answer["hookSpecificOutput"].value("additionalContext", "");
  EXPECT_NE(context.find("from alice:\n  the build is green"), std::string::npos) << context;
  const auto rows = testing_support::spool_rows(lumery() / id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].delivered, 1);
  EXPECT_EQ(hook("post-tool-use", after_tool).out, "");
}

TEST_F(HookTest, StopBlocksOnceForUnseenMessagesThenMarksIdle) {
  const std::string id = start("sess-1");
  ASSERT_FALSE(id.empty());
  enqueue_message(once(perch_of(id).dir), "alice", "wait, one more thing");

  const Ran blocked = hook("stop", stop_payload("sess-1", false));
  const std::optional<std::string> held = held_stop_text(blocked.out);
  ASSERT_TRUE(held) << blocked.out;
  EXPECT_NE(held->find("wait, one more thing"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(lumery() / id / ".idle-ready"));

  struct Case {
    bool active;
    bool with_message;
  };
  for (const Case c : {Case{true, false}, Case{false, false}, Case{true, true}}) {
    if (c.with_message) enqueue_message(once(perch_of(id).dir), "bob", "late");
    EXPECT_EQ(hook("stop", stop_payload("sess-1", c.active)).out, "") << c.active << c.with_message;
    EXPECT_TRUE(stdfs::exists(lumery() / id / ".idle-ready"));
    EXPECT_TRUE(stdfs::exists(lumery() / id / "ready"));  // the host still runs
  }
  hook("user-prompt-submit", payload("sess-1", "UserPromptSubmit", R"(,"prompt":"go")"));
  EXPECT_FALSE(stdfs::exists(lumery() / id / ".idle-ready"));
}

// A perch spool of the documented layout held by another writer: each hook
// that reads it still ends within its own limit, well inside the host's time
// for a hook, and leaves the session running (status 0).
TEST_F(HookTest, LockedPlainSpoolKeepsEachHookWithinItsLimit) {
  const std::string id = start("sess-1");
  ASSERT_FALSE(id.empty());
  const stdfs::path dir = lumery() / id;
  struct Case {
    const char* event;
    std::string input;
  };
  const Case cases[] = {
      {"stop", stop_payload("sess-1", false)},
      {"user-prompt-submit", payload("sess-1", "UserPromptSubmit", R"(,"prompt":"go")")},
      {"post-tool-use", payload("sess-1", "PostToolUse", R"(,"tool_name":"Bash")")},
      {"session-start", start_payload("sess-1", "resume")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    std::error_code ec;
    stdfs::remove(dir / "spool.db", ec);
    write_file(dir / ".has-messages", "");
    const testing_support::LockedPlainSpool held(dir);
    ASSERT_TRUE(held.held());
    const auto started = std::chrono::steady_clock::now();
    const Ran ran = run_lumo({"hook", c.event}, c.input, std::chrono::milliseconds(60000));
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_LE(waited, 7000) << "past the hook's limit";
    std::cout << "[ figures  ] hook " << c.event << " over a locked spool: " << waited << " ms\n";
  }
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
      EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << c.name << " " << event << ": " << ran.err;
      // The same line reaches the person through the host.
      EXPECT_EQ(shown_problem(ran.out), ran.err.substr(0, ran.err.find('\n'))) << c.name << " " << event;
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
  EXPECT_EQ(shown_problem(ran.out), ran.err.substr(0, ran.err.find('\n'))) << ran.out;
}

TEST_F(HookTest, AProblemAfterTheJoinStillGivesTheNoteAndTellsThePerson) {
  // The env file cannot be appended to: the perch is joined, the note goes
  // to the session and the problem to the person, in one answer.
  stdfs::create_directories(env_file_);
  const Ran ran = run_lumo({"hook", "session-start"}, start_payload("sess-1", "startup"));
  EXPECT_EQ(ran.status, 0);
  const std::string id = cached_id(lumery(), "sess-1");
  ASSERT_FALSE(id.empty());
  const auto answer = nlohmann::json::parse(ran.out, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << ran.out;
  EXPECT_EQ(answer.value("systemMessage", ""), ran.err.substr(0, ran.err.find('\n')));
  EXPECT_EQ(answer["hookSpecificOutput"]["hookEventName"], "SessionStart");
  const auto started = start_answer(ran.out);
  ASSERT_TRUE(started) << ran.out;
  EXPECT_NE(started->note.find("\"" + id + "\""), std::string::npos) << ran.out;
  EXPECT_EQ(started->title, id);
}

TEST_F(HookTest, UnwritableOutputStillExitsZeroAndDeliversNothing) {
  const std::string id = start("sess-1");
  ASSERT_FALSE(id.empty());
  enqueue_message(once(perch_of(id).dir), "alice", "still waiting");
  enqueue_message(once(perch_of(id).dir), "bob", "me too");
  struct Event {
    const char* word;
    std::string input;
  };
  const std::vector<Event> events{
      {"session-start", start_payload("sess-1", "resume")},
      {"user-prompt-submit", payload("sess-1", "UserPromptSubmit", R"(,"prompt":"hi")")},
      {"stop", stop_payload("sess-1", false)},
      {"session-end", payload("sess-1", "SessionEnd", R"(,"reason":"exit")")},
  };
  for (const DeadOutput output : {DeadOutput::FullDevice, DeadOutput::ClosedPipe}) {
    const char* name = output == DeadOutput::FullDevice ? "full device" : "closed pipe";
    for (const Event& event : events) {
      const auto ran = testing_support::run_lumo_into(output, {"hook", event.word}, event.input);
      if (!ran || !stdfs::exists("/dev/full")) GTEST_SKIP() << "no full device or broken pipes here";
      EXPECT_EQ(ran->status, 0) << name << " " << event.word << ": " << ran->err;
      EXPECT_LE(std::count(ran->err.begin(), ran->err.end(), '\n'), 1) << name << " " << event.word << ": " << ran->err;
      for (const auto& row : testing_support::spool_rows(perch_of(id).dir)) {
        EXPECT_EQ(row.delivered, 0) << name << " " << event.word << ": " << row.body << " not waiting";
      }
    }
  }
  // Nothing was shown, so everything is shown now, once.
  hook("session-start", start_payload("sess-1", "resume"));
  const Ran shown = hook("user-prompt-submit", payload("sess-1", "UserPromptSubmit", R"(,"prompt":"hi")"));
  EXPECT_NE(shown.out.find("new mail arrived: 2 messages"), std::string::npos) << shown.out;
  for (const auto& row : testing_support::spool_rows(perch_of(id).dir)) EXPECT_GT(row.delivered, 0) << row.body;
}

TEST_F(HookTest, IdsMessagesAndPayloadWordsAreShownEscaped) {
  const std::string id = start("sess-1");
  ASSERT_FALSE(id.empty());
  // `send` refuses such a sender; another writer of the spool need not.
  const std::string sender = "ev\x1b]0;owned\x07il\xe2\x80\xae\xc2\x9b";
  const std::string body = "first\x1b[2J\r\x08line\nsecond\xe2\x81\xa6\x7f line";
  ASSERT_TRUE(enqueue_message(once(perch_of(id).dir), sender, body));
  // A perch whose name holds an escape sequence and a bidirectional mark;
  // Windows file names cannot hold control characters, so there only the mark.
  std::string other = "peer\x1b[31m\xd8\x9c";
  std::string other_shown = "Online: peer\\x1b[31m\\u061c";
  std::error_code refused;
  stdfs::create_directories(lumery() / stdfs::path(std::u8string(other.begin(), other.end())), refused);
  if (refused) {
    other = "peer\xd8\x9c";
    other_shown = "Online: peer\\u061c";
  }
  make_perch(other, "live", own_pid(), true);

  const Ran prompt = hook("user-prompt-submit", payload("sess-1", "UserPromptSubmit", R"(,"prompt":"hi")"));
  EXPECT_EQ(raw_control(prompt.out), std::nullopt) << prompt.out;
  const auto prompted = prompt_answer(prompt.out);
  ASSERT_TRUE(prompted) << prompt.out;
  for (const char* part : {"from ev\\x1b]0;owned\\x07il\\u202e\\u009b:", "  first\\x1b[2J\\x0d\\x08line\n",
                           "  second\\u2066\\x7f line\n"}) {
    EXPECT_NE(prompted->context.find(part), std::string::npos) << part << " in:\n" << prompted->context;
  }

  ASSERT_TRUE(enqueue_message(once(perch_of(id).dir), sender, body));
  const Ran stop = hook("stop", stop_payload("sess-1", false));
  const std::optional<std::string> held = held_stop_text(stop.out);
  ASSERT_TRUE(held) << stop.out;
  const std::string reason = *held;
  EXPECT_EQ(raw_control(reason), std::nullopt) << reason;
  EXPECT_NE(reason.find("from ev\\x1b]0;owned\\x07il\\u202e\\u009b:"), std::string::npos) << reason;

  // The host's own words come back in the note too: the start's source.
  const Ran resumed = hook("session-start", start_payload("sess-1", R"(resume\u001b[8m\u202e)"));
  EXPECT_EQ(raw_control(resumed.out), std::nullopt) << resumed.out;
  const auto resumed_answer = start_answer(resumed.out);
  ASSERT_TRUE(resumed_answer) << resumed.out;
  EXPECT_EQ(raw_control(resumed_answer->note), std::nullopt) << resumed_answer->note;
  EXPECT_NE(resumed_answer->note.find("before the resume\\x1b[8m\\u202e)"), std::string::npos) << resumed_answer->note;
  EXPECT_NE(resumed_answer->note.find(other_shown), std::string::npos) << resumed_answer->note;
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

// lumo's entries, as "Event: lumo hook word": those in the exec form that run
// this very program (the built one, however the system spells its path), and
// any in the older command-line form (which must be gone).
std::vector<std::string> own_commands(const nlohmann::json& settings) {
  std::vector<std::string> commands;
  if (!settings.contains("hooks")) return commands;
  for (const auto& [event, groups] : settings["hooks"].items()) {
    for (const auto& group : groups) {
      for (const auto& entry : group["hooks"]) {
        const std::string command = entry.value("command", "");
        if (command.find("lumo hook ") != std::string::npos) commands.push_back(event + ": old form " + command);
        std::error_code same_error;
        if (!entry.contains("args") || !stdfs::equivalent(command, LUMO_BINARY, same_error)) continue;
        std::string line = event + ": lumo";
        for (const auto& arg : entry["args"]) line += " " + arg.get<std::string>();
        commands.push_back(line);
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
            (std::vector<std::string>{"PostToolUse: lumo hook post-tool-use", "SessionEnd: lumo hook session-end",
                                      "SessionStart: lumo hook session-start", "Stop: lumo hook stop", "Stop: lumo hook wait",
                                      "UserPromptSubmit: lumo hook user-prompt-submit"}));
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

// An install waits while another holds the lock of the settings' directory,
// then merges into the file as it finds it then, keeping what that one wrote.
TEST_F(HookInstallTest, AnInstallWaitsForTheOneBeforeItAndKeepsWhatThatOneWrote) {
  stdfs::create_directories(settings().parent_path());
  write_file(settings(), "{}");
  auto lock = platform::FileLock::acquire_directory(settings().parent_path(),
                                                    std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(lock) << lock.error().message;
  auto install = std::async(std::launch::async, [] { return run_lumo({"hook", "install"}); });
  EXPECT_EQ(install.wait_for(std::chrono::milliseconds(700)), std::future_status::timeout)
      << "the install did not wait for the lock";
  EXPECT_EQ(read_file(settings()), "{}");
  write_file(settings(), "{\"model\": \"written by the one before\"}");
  lock = std::unexpected(Error{"released"});
  const Ran ran = install.get();
  EXPECT_EQ(ran.status, 0) << ran.err;
  const auto written = nlohmann::json::parse(read_file(settings()));
  EXPECT_EQ(written["model"], "written by the one before") << written.dump();
  EXPECT_EQ(own_commands(written).size(), 6u) << written.dump();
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
    EXPECT_NE(ran.out.find("\"user-prompt-submit\""), std::string::npos) << c.name << ": " << ran.out;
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

TEST_F(HookInstallTest, RefusesWhatIsNotARegularFileWithoutOpeningIt) {
#ifdef _WIN32
  GTEST_SKIP() << "named pipes and socket files live elsewhere under Windows";
#else
  using Make = bool (*)(const stdfs::path&);
  struct Case {
    const char* name;
    Make make;
    stdfs::file_type type;
  };
  const std::vector<Case> cases{
      {"named pipe", [](const stdfs::path& at) { return testing_support::make_fifo(at.string()); },
       stdfs::file_type::fifo},
      {"socket", [](const stdfs::path& at) { return testing_support::make_socket_file(at.string()); },
       stdfs::file_type::socket},
      {"directory", [](const stdfs::path& at) { return stdfs::create_directory(at); }, stdfs::file_type::directory},
  };
  for (const Case& c : cases) {
    stdfs::remove_all(settings().parent_path());
    stdfs::create_directories(settings().parent_path());
    ASSERT_TRUE(c.make(settings())) << c.name;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"hook", "install"}, {"hook", "install", "--dry-run"}, {"hook", "uninstall"}}) {
      // A pipe opened for reading would wait for a writer: a hang shows as
      // the test's time limit.
      const Ran ran = run_lumo(args);
      EXPECT_EQ(ran.status, 1) << c.name << " " << args[1] << ": " << ran.out;
      EXPECT_TRUE(ran.out.empty()) << c.name << ": " << ran.out;
      EXPECT_NE(ran.err.find("left unchanged"), std::string::npos) << c.name << ": " << ran.err;
      EXPECT_EQ(stdfs::symlink_status(settings()).type(), c.type) << c.name << " " << args[1];
      std::vector<std::string> names;
      for (const auto& entry : stdfs::directory_iterator(settings().parent_path())) {
        names.push_back(entry.path().filename().string());
      }
      EXPECT_EQ(names, std::vector<std::string>{"settings.json"}) << c.name << ": nothing else is written";
    }
  }
#endif
}

TEST_F(HookInstallTest, KeepsTheFilesPermissionsAndMakesANewOnePrivate) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX permission bits";
#else
  using stdfs::perms;
  const auto octal = [](perms mode) {
    std::ostringstream text;
    text << std::oct << static_cast<int>(mode & perms::mask);
    return text.str();
  };
  const auto mode_of = [&] { return octal(stdfs::status(settings()).permissions()); };
  stdfs::create_directories(settings().parent_path());
  // Settings can hold keys in `env`; whoever made the file chose who reads it.
  const std::string secret = R"({"env": {"API_KEY": "sk-not-for-others"}})";
  for (const perms mode : {perms::owner_read | perms::owner_write,
                           perms::owner_read | perms::owner_write | perms::group_read,
                           perms::owner_read | perms::owner_write | perms::group_read | perms::group_write |
                               perms::others_read}) {
    write_file(settings(), secret);
    stdfs::permissions(settings(), mode, stdfs::perm_options::replace);
    ASSERT_EQ(run_lumo({"hook", "install"}).status, 0);
    EXPECT_EQ(mode_of(), octal(mode)) << "after install";
    ASSERT_EQ(run_lumo({"hook", "uninstall"}).status, 0);
    EXPECT_EQ(mode_of(), octal(mode)) << "after uninstall";
    EXPECT_EQ(nlohmann::json::parse(read_file(settings())), nlohmann::json::parse(secret));
  }
  stdfs::remove(settings());
  ASSERT_EQ(run_lumo({"hook", "install"}).status, 0);
  EXPECT_EQ(mode_of(), "600") << "a new settings file";
#endif
}

TEST_F(HookInstallTest, NumbersAndEverythingElseComeBackAsWritten) {
  // Laid out as lumo writes a settings file, so that installing and
  // uninstalling must give back the very same bytes.
  const std::string original = R"json({
  "big": 12345678901234567890123,
  "negative": -12345678901234567890123,
  "beyond_u64": 18446744073709551616,
  "u64": 18446744073709551615,
  "one_point_zero": 1.0,
  "exponent": 1e3,
  "upper_exponent": 2.5E+10,
  "too_large_for_a_double": 1e400,
  "too_small_for_a_double": -5e-400,
  "negative_zero": -0,
  "long_pi": 3.14159265358979323846264338327950288,
  "text": "digits 12 -3 in \"quotes\" and \\ é 😀 \u001b",
  "env": {
    "KEY": "value",
    "PORT": "8080"
  },
  "permissions": {
    "allow": [
      "Bash(git status)"
    ],
    "deny": []
  },
  "nested": [
    1,
    2.50,
    {
      "x": null,
      "y": true,
      "z": {}
    }
  ]
}
)json";
  stdfs::create_directories(settings().parent_path());
  write_file(settings(), original);

  ASSERT_EQ(run_lumo({"hook", "install"}).status, 0);
  const std::string installed = read_file(settings());
  for (const char* kept : {"\"big\": 12345678901234567890123,", "\"negative\": -12345678901234567890123,",
                           "\"beyond_u64\": 18446744073709551616,", "\"one_point_zero\": 1.0,",
                           "\"exponent\": 1e3,", "\"upper_exponent\": 2.5E+10,", "\"too_large_for_a_double\": 1e400,",
                           "\"too_small_for_a_double\": -5e-400,", "\"negative_zero\": -0,",
                           "\"long_pi\": 3.14159265358979323846264338327950288,", "    2.50,\n"}) {
    EXPECT_NE(installed.find(kept), std::string::npos) << kept << " in:\n" << installed;
  }
  std::size_t own = 0;  // (a JSON reader that refuses 1e400 cannot look)
  for (auto at = installed.find("\"hook\""); at != std::string::npos; at = installed.find("\"hook\"", at + 1)) {
    ++own;
  }
  EXPECT_EQ(own, 6u) << installed;
  const Ran again = run_lumo({"hook", "install"});
  EXPECT_NE(again.out.find("already"), std::string::npos) << "a second install finds nothing to change: " << again.out;
  EXPECT_EQ(read_file(settings()), installed);

  ASSERT_EQ(run_lumo({"hook", "uninstall"}).status, 0);
  EXPECT_EQ(read_file(settings()), original);
}

TEST_F(HookInstallTest, DryRunShowsTheSettingsEscaped) {
  stdfs::create_directories(settings().parent_path());
  // A right-to-left override and a C1 control, which JSON writes as they are.
  write_file(settings(), "{\"model\": \"opus\xe2\x80\xae" "evil\xc2\x85\", \"n\": 1}");
  const Ran ran = run_lumo({"hook", "install", "--dry-run"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(raw_control(ran.out), std::nullopt) << ran.out;
  EXPECT_NE(ran.out.find(R"("model": "opus\u202eevil\u0085")"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("\"stop\""), std::string::npos) << ran.out;
}

TEST_F(HookInstallTest, NamesThisProgramWakesFromTheBackgroundAndReplacesOlderEntries) {
  // Entries an older lumo wrote, in the command-line form and naming other
  // copies of lumo, next to someone else's.
  const std::string older = R"json({"hooks": {
    "SessionStart": [{"matcher": "", "hooks": [{"type": "command", "command": "lumo hook session-start", "timeout": 10}]}],
    "UserPromptSubmit": [{"matcher": "", "hooks": [{"type": "command", "command": "\"/opt/old/lumo\" hook user-prompt-submit"}]}],
    "Stop": [{"matcher": "", "hooks": [{"type": "command", "command": "lumo hook stop"},
                                       {"type": "command", "command": "notify-send done"}]}],
    "SessionEnd": [{"matcher": "", "hooks": [{"type": "command", "command": "/usr/bin/lumo", "args": ["hook", "session-end"]}]}]
  }})json";
  stdfs::create_directories(settings().parent_path());
  write_file(settings(), older);

  const Ran ran = run_lumo({"hook", "install"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  // The built program lies in a build tree: it says so.
  EXPECT_NE(ran.err.find("inside a build tree"), std::string::npos) << ran.err;
  const auto installed = nlohmann::json::parse(read_file(settings()));
  EXPECT_EQ(own_commands(installed),
            (std::vector<std::string>{"PostToolUse: lumo hook post-tool-use", "SessionEnd: lumo hook session-end",
                                      "SessionStart: lumo hook session-start", "Stop: lumo hook stop", "Stop: lumo hook wait",
                                      "UserPromptSubmit: lumo hook user-prompt-submit"}))
      << installed.dump(2);
  EXPECT_EQ(installed["hooks"]["Stop"][0]["hooks"],
            nlohmann::json::parse(R"([{"type": "command", "command": "notify-send done"}])"));
  for (const auto& [event, groups] : installed["hooks"].items()) {
    for (const auto& group : groups) {
      for (const auto& entry : group["hooks"]) {
        if (!entry.contains("args")) continue;
        SCOPED_TRACE(event + " " + entry["args"].dump());
        const bool waits = entry["args"][1] == "wait";
        EXPECT_EQ(entry.value("async", false), waits);
        EXPECT_EQ(entry.value("asyncRewake", false), waits);
        ASSERT_TRUE(entry["timeout"].is_number_integer());
        if (waits) {
          EXPECT_GE(entry["timeout"].get<int>(), 3600);
        } else {
          EXPECT_EQ(entry["timeout"], 10);
        }
      }
    }
  }
  const std::string once = read_file(settings());
  const Ran again = run_lumo({"hook", "install"});
  EXPECT_NE(again.out.find("already"), std::string::npos) << again.out;
  EXPECT_EQ(read_file(settings()), once);
}

TEST_F(HookInstallTest, UserScopeFollowsTheHostsConfigDirectory) {
  const stdfs::path config = root() / "claude config";
  ScopedEnv config_env("CLAUDE_CONFIG_DIR", config.string());
  // The host's file there already holds a setting of the person's.
  stdfs::create_directories(config);
  write_file(config / "settings.json", R"({"model": "opus"})");
  for (const auto& args : {std::vector<std::string>{"hook", "install"}, {"hook", "install", "--user"}}) {
    const Ran ran = run_lumo(args);
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.out.find(config.string()), std::string::npos) << ran.out;
  }
  ASSERT_TRUE(stdfs::exists(config / "settings.json"));
  EXPECT_EQ(own_commands(nlohmann::json::parse(read_file(config / "settings.json"))).size(), 6u);
  EXPECT_FALSE(stdfs::exists(settings())) << "written where the host does not read it";
  ASSERT_EQ(run_lumo({"hook", "uninstall"}).status, 0);
  EXPECT_EQ(nlohmann::json::parse(read_file(config / "settings.json")), nlohmann::json::parse(R"({"model": "opus"})"));
}

}  // namespace
}  // namespace lumo
