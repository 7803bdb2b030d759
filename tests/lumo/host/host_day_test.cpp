// A whole day of an agent under a stand-in host that follows the host's hooks
// reference: it reads the user, project and local settings files that
// `lumo hook install` wrote, runs every command entry of an event whose
// matcher fits, in the exec form (the program and its arguments, no shell),
// with the event's JSON on standard input; reads the standard output of the
// entries it waits for; runs the `async` ones in the background, and takes
// the standard error of an `asyncRewake` one that exits 2 as the wake-up of
// an idle session; and reads the env file a session start appends to.
// (Entries an event waits for run first, then the background ones: the host
// runs them side by side, which would leave it to chance which of the two
// stop entries takes the mail of a held stop.)

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/platform/spawn.hpp"
#include "support/lumo_cli.hpp"
#include "support/platform_facts.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_home.hpp"
#include "support/spool_rows.hpp"
#include "support/started_program.hpp"

namespace lumo {
namespace {

using testing_support::Ran;
using testing_support::read_file;
using testing_support::run_lumo;
using testing_support::ScopedEnv;
using testing_support::Started;
using testing_support::write_file;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

class StandInHost {
 public:
  StandInHost(std::vector<stdfs::path> settings_files, stdfs::path scratch)
      : files_(std::move(settings_files)), scratch_(std::move(scratch)) {}

  // What the entries the host waited for printed.
  struct Answer {
    std::string out;
    std::string err;
  };

  // Fires `event` with `payload`; `subject` is what matchers match (the tool
  // name, the start's source).
  Answer fire(const std::string& event, nlohmann::json payload, const std::string& subject = "") {
    payload["hook_event_name"] = event;
    const std::string input = payload.dump();
    Answer answer;
    std::vector<nlohmann::json> background;
    for (const auto& file : files_) {
      if (!stdfs::exists(file)) continue;
      const auto settings = nlohmann::json::parse(read_file(file));
      if (!settings.contains("hooks") || !settings["hooks"].contains(event)) continue;
      for (const auto& group : settings["hooks"][event]) {
        const std::string matcher = group.value("matcher", "");
        if (!matcher.empty() && matcher != "*" && !std::regex_match(subject, std::regex(matcher))) continue;
        for (const auto& entry : group["hooks"]) {
          EXPECT_TRUE(entry.contains("args")) << "not the exec form: " << entry.dump();
          if (entry.value("async", false)) {
            background.push_back(entry);
            continue;
          }
          platform::RunRequest request{entry["command"].get<std::string>(),
                                       entry["args"].get<std::vector<std::string>>(), input,
                                       std::chrono::seconds(entry.value("timeout", 60)), true};
          const auto ran = testing_support::run_started(request);
          EXPECT_TRUE(ran && ran->exit_code == 0) << event << ": " << (ran ? ran->err : ran.error().text);
          if (ran) {
            answer.out += ran->out;
            answer.err += ran->err;
          }
        }
      }
    }
    for (const auto& entry : background) {
      const std::string name = "bg" + std::to_string(started_++);
      write_file(scratch_ / (name + ".in"), input);
      auto program = Started::start(entry["command"].get<std::string>(), entry["args"].get<std::vector<std::string>>(),
                                    (scratch_ / (name + ".out")).string(), (scratch_ / (name + ".err")).string(),
                                    (scratch_ / (name + ".in")).string());
      if (program) running_.push_back({std::move(*program), scratch_ / (name + ".err"), entry.value("asyncRewake", false)});
    }
    return answer;
  }

  // The standard error of a background entry with asyncRewake that exited 2
  // within `limit`: what wakes the session. None when none did.
  std::optional<std::string> woken_within(std::chrono::milliseconds limit) {
    for (const auto until = Clock::now() + limit; Clock::now() < until;) {
      for (auto& entry : running_) {
        if (entry.ended || !entry.rewakes) continue;
        if (const auto ended = entry.program.wait_within(0)) {
          entry.ended = true;
          if (ended->exited && ended->status == 2) return read_file(entry.err);
        }
      }
      testing_support::sleep_us(5000);
    }
    return std::nullopt;
  }

  // Background entries still running after `limit`.
  std::size_t running_after(std::chrono::milliseconds limit) {
    std::size_t still = 0;
    for (auto& entry : running_) {
      if (entry.ended) continue;
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
      if (entry.program.wait_within(static_cast<int>(waited))) {
        entry.ended = true;
      } else {
        ++still;
      }
    }
    return still;
  }

  bool can_run_in_background() const {
    auto probe = Started::start(LUMO_BINARY, {"--version"}, (scratch_ / "probe.out").string(),
                                (scratch_ / "probe.err").string());
    return probe.has_value();
  }

 private:
  struct Background {
    Started program;
    stdfs::path err;
    bool rewakes = false;
    bool ended = false;
  };
  std::vector<stdfs::path> files_;
  stdfs::path scratch_;
  std::vector<Background> running_;
  int started_ = 0;
};

// The perch id the env file exports last.
std::string exported_lumo(const stdfs::path& env_file) {
  std::string id;
  const std::string text = read_file(env_file);
  for (std::size_t at = text.find("export LUMO='"); at != std::string::npos; at = text.find("export LUMO='", at + 1)) {
    const auto from = at + 13;
    id = text.substr(from, text.find('\'', from) - from);
  }
  return id;
}

class HostDay : public testing_support::ScratchHome {
 protected:
  void SetUp() override {
    ScratchHome::SetUp();
    config_ = root() / "host-config";
    env_file_ = root() / "claude-env";
    config_env_.emplace("CLAUDE_CONFIG_DIR", config_.string());
    env_file_env_.emplace("CLAUDE_ENV_FILE", env_file_.string());
  }
  void TearDown() override {
    env_file_env_.reset();
    config_env_.reset();
    ScratchHome::TearDown();
  }

  stdfs::path config_, env_file_;
  std::optional<ScopedEnv> config_env_, env_file_env_;
};

TEST_F(HostDay, StartPromptToolsHeldStopIdleWakeClearCompactEnd) {
  const Ran installed = run_lumo({"hook", "install"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  const stdfs::path project = root() / "project";
  StandInHost host({config_ / "settings.json", project / ".claude" / "settings.json",
                    project / ".claude" / "settings.local.json"},
                   root());
  if (!host.can_run_in_background()) GTEST_SKIP() << "the tests cannot start and end programs themselves here";
  const auto session = [&](const std::string& id, nlohmann::json more = nlohmann::json::object()) {
    more["session_id"] = id;
    more["cwd"] = project.string();
    return more;
  };
  const auto mail = [&](const std::string& to, const std::string& text) {
    const Ran sent = run_lumo({"send", "--from", "peer", to, text});
    EXPECT_EQ(sent.status, 0) << sent.err;
  };

  // Start: the session learns its perch, and its shell gets it from the env file.
  const auto started = host.fire("SessionStart", session("day-1", {{"source", "startup"}}), "startup");
  const std::string id = exported_lumo(env_file_);
  ASSERT_FALSE(id.empty()) << started.out;
  const auto start_answer = nlohmann::json::parse(started.out, nullptr, false);
  ASSERT_TRUE(start_answer.is_object()) << started.out;
  const auto& start_specific = start_answer["hookSpecificOutput"];
  EXPECT_NE(start_specific.value("additionalContext", "").find("\"" + id + "\""), std::string::npos) << started.out;
  EXPECT_EQ(start_specific.value("sessionTitle", ""), id) << started.out;

  // A prompt brings the mail that waited; a tool call brings what came during it.
  mail(id, "please review the parser");
  const auto prompted = host.fire("UserPromptSubmit", session("day-1", {{"prompt", "go"}}));
  EXPECT_NE(prompted.out.find("please review the parser"), std::string::npos) << prompted.out;
  EXPECT_EQ(host.fire("PostToolUse", session("day-1", {{"tool_name", "Bash"}}), "Bash").out, "");
  mail(id, "the build is green");
  const auto after_tool = host.fire("PostToolUse", session("day-1", {{"tool_name", "Bash"}}), "Bash");
  EXPECT_NE(after_tool.out.find("the build is green"), std::string::npos) << after_tool.out;

  // A stop with mail waiting goes on once with it; the next stop is idle.
  mail(id, "one more thing");
  const auto held = host.fire("Stop", session("day-1", {{"stop_hook_active", false}}));
  const auto answer = nlohmann::json::parse(held.out, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << held.out;
  EXPECT_NE(answer["hookSpecificOutput"].value("additionalContext", "").find("one more thing"), std::string::npos);
  EXPECT_EQ(host.fire("Stop", session("day-1", {{"stop_hook_active", true}})).out, "");

  // Idle: mail wakes the session within a second, once (the sender's own
  // start included; a build under AddressSanitizer starts and runs several
  // times slower, so there the bound is wider).
  const std::chrono::milliseconds wake_limit =
      testing_support::time_bound(std::chrono::milliseconds(testing_support::under_address_sanitizer() ? 3000 : 1000));
  EXPECT_FALSE(host.woken_within(std::chrono::milliseconds(300))) << "woken with no mail";
  const auto sent = Clock::now();
  mail(id, "are you there?");
  const auto woken = host.woken_within(wake_limit);
  ASSERT_TRUE(woken) << "not woken within " << wake_limit.count() << " ms";
  EXPECT_LT(Clock::now() - sent, wake_limit);
  EXPECT_NE(woken->find("are you there?"), std::string::npos) << *woken;
  EXPECT_EQ(host.running_after(std::chrono::milliseconds(1000)), 0u) << "a superseded waiter still runs";
  for (const auto& row : testing_support::spool_rows(lumery() / id)) EXPECT_EQ(row.delivered, 1) << row.body;

  // A clear keeps the perch under the new session id; so does a compact.
  host.fire("SessionEnd", session("day-1", {{"reason", "clear"}}));
  const auto cleared = host.fire("SessionStart", session("day-2", {{"source", "clear"}}), "clear");
  EXPECT_EQ(exported_lumo(env_file_), id);
  EXPECT_NE(cleared.out.find("before the clear"), std::string::npos) << cleared.out;
  host.fire("SessionStart", session("day-2", {{"source", "compact"}}), "compact");
  EXPECT_EQ(exported_lumo(env_file_), id);

  // The end leaves the perch, and the waiter of the last stop ends with it.
  host.fire("Stop", session("day-2", {{"stop_hook_active", false}}));
  host.fire("SessionEnd", session("day-2", {{"reason", "logout"}}));
  EXPECT_FALSE(stdfs::exists(lumery() / id / "ready"));
  EXPECT_EQ(host.running_after(std::chrono::milliseconds(1000)), 0u) << "a waiter outlived the session";
}

}  // namespace
}  // namespace lumo
