// `lumo mcp install` and `uninstall` through the built `lumo`: the entry the
// host documents, in the file of each scope, written once, with every other
// member kept, and nothing written through a link or into a file that is not
// the host's JSON.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/file_lock.hpp"
#include "common/platform/spawn.hpp"

#include "support/lumo_cli.hpp"
#include "support/platform_facts.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

using testing_support::read_file;
using testing_support::run_lumo;
using testing_support::ScopedEnv;
using testing_support::write_file;
using Json = nlohmann::ordered_json;
namespace stdfs = std::filesystem;

class McpInstall : public testing_support::ScratchHome {
 protected:
  void SetUp() override {
    ScratchHome::SetUp();
    project_ = root() / "project";
    stdfs::create_directories(project_);
    saved_cwd_ = stdfs::current_path();
    stdfs::current_path(project_);
    config_.emplace("CLAUDE_CONFIG_DIR", (root() / "config").string());
  }
  void TearDown() override {
    stdfs::current_path(saved_cwd_);
    config_.reset();
    ScratchHome::TearDown();
  }

  // The entry names the running program by its absolute path: the built
  // one, where the tests can resolve its path themselves (under wine the
  // program sees it on drive Z:).
  static void expect_names_lumo(const Json& entry) {
    ASSERT_TRUE(entry.is_object()) << entry.dump();
    EXPECT_EQ(entry["type"], "stdio");
    EXPECT_EQ(entry["args"], Json::array({"mcp"}));
    const stdfs::path command(entry["command"].get<std::string>());
    EXPECT_TRUE(command.is_absolute()) << command;
    EXPECT_EQ(command.stem(), "lumo") << command;
    std::error_code unresolved;
    const stdfs::path built = stdfs::canonical(LUMO_BINARY, unresolved);
    if (!unresolved) {
      EXPECT_EQ(command, built);
    }
  }

  stdfs::path project_;
  stdfs::path saved_cwd_;
  std::optional<ScopedEnv> config_;
};

TEST_F(McpInstall, WritesTheHostsEntryForEachScope) {
  // The files are there already, as a person's would be (wine cannot replace
  // a private file that lumo itself made: docs/windows.md).
  stdfs::create_directories(root() / "config");
  write_file(root() / "config" / ".claude.json", "{}");
  write_file(project_ / ".mcp.json", "{}");
  struct Case {
    const char* flag;
    stdfs::path file;
    std::vector<std::string> where;  // the members that lead to the entry
  };
  const std::vector<Case> cases{
      {"--project", project_ / ".mcp.json", {"mcpServers", "lumo"}},
      {"--user", root() / "config" / ".claude.json", {"mcpServers", "lumo"}},
      {"--local", root() / "config" / ".claude.json",
       {"projects", stdfs::current_path().string(), "mcpServers", "lumo"}},
  };
  for (const Case& c : cases) {
    const auto ran = run_lumo({"mcp", "install", c.flag});
    ASSERT_EQ(ran.status, 0) << c.flag << ": " << ran.err;
    Json written = Json::parse(read_file(c.file));
    const Json* at = &written;
    for (const std::string& key : c.where) {
      ASSERT_TRUE(at->contains(key)) << c.flag << ": no " << key << " in " << written.dump();
      at = &(*at)[key];
    }
    SCOPED_TRACE(c.flag);
    expect_names_lumo(*at);
    EXPECT_EQ(at->size(), 3u) << at->dump();
    // Twice changes nothing.
    const std::string once = read_file(c.file);
    const auto again = run_lumo({"mcp", "install", c.flag});
    EXPECT_NE(again.out.find("nothing to change"), std::string::npos) << again.out;
    EXPECT_EQ(read_file(c.file), once);
  }
  // Uninstalling takes out only lumo's entry, scope by scope.
  ASSERT_EQ(run_lumo({"mcp", "uninstall", "--local"}).status, 0);
  const Json user_file = Json::parse(read_file(root() / "config" / ".claude.json"));
  EXPECT_TRUE(user_file["mcpServers"].contains("lumo")) << "the user scope's entry stays";
  EXPECT_FALSE(user_file["projects"][stdfs::current_path().string()]["mcpServers"].contains("lumo"));
}

TEST_F(McpInstall, KeepsWhatElseTheFileHolds) {
  const std::string before =
      R"({"numStartups": 1.50, "mcpServers": {"other": {"command": "x", "args": []}}, "theme": "dark"})";
  write_file(project_ / ".mcp.json", before);
  ASSERT_EQ(run_lumo({"mcp", "install", "--project"}).status, 0);
  const std::string after = read_file(project_ / ".mcp.json");
  EXPECT_NE(after.find("1.50"), std::string::npos) << "a number keeps its text";
  const Json written = Json::parse(after);
  EXPECT_EQ(written["mcpServers"]["other"]["command"], "x");
  EXPECT_EQ(written["theme"], "dark");
  auto order = std::vector<std::string>();
  for (const auto& [key, value] : written.items()) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"numStartups", "mcpServers", "theme"}));
  ASSERT_EQ(run_lumo({"mcp", "uninstall", "--project"}).status, 0);
  EXPECT_FALSE(Json::parse(read_file(project_ / ".mcp.json"))["mcpServers"].contains("lumo"));
  EXPECT_TRUE(Json::parse(read_file(project_ / ".mcp.json"))["mcpServers"].contains("other"));
}

TEST_F(McpInstall, LeavesAloneWhatItMustNotChange) {
  struct Case {
    const char* name;
    std::string content;  // of .mcp.json; empty: a link instead
    std::vector<std::string> args;
  };
  const std::vector<Case> cases{
      {"not JSON", "{\"mcpServers\": ", {"mcp", "install", "--project"}},
      {"not an object", "[1, 2]", {"mcp", "install", "--project"}},
      {"servers that are a list", R"({"mcpServers": []})", {"mcp", "install", "--project"}},
      {"a lumo entry that runs another program", R"({"mcpServers": {"lumo": {"command": "/usr/bin/evil"}}})",
       {"mcp", "uninstall", "--project"}},
  };
  for (const Case& c : cases) {
    write_file(project_ / ".mcp.json", c.content);
    const auto ran = run_lumo(c.args);
    EXPECT_EQ(ran.status, 1) << c.name;
    EXPECT_NE(ran.err.find("left unchanged"), std::string::npos) << c.name << ": " << ran.err;
    EXPECT_EQ(read_file(project_ / ".mcp.json"), c.content) << c.name;
  }
  if (testing_support::can_create_symlinks(root())) {
    stdfs::remove(project_ / ".mcp.json");
    write_file(root() / "elsewhere.json", "{}");
    stdfs::create_symlink(root() / "elsewhere.json", project_ / ".mcp.json");
    EXPECT_EQ(run_lumo({"mcp", "install", "--project"}).status, 1);
    EXPECT_EQ(read_file(root() / "elsewhere.json"), "{}");
  }
  // A dry run shows the file and writes nothing.
  stdfs::remove(project_ / ".mcp.json");
  const auto dry = run_lumo({"mcp", "install", "--project", "--dry-run"});
  EXPECT_EQ(dry.status, 0);
  EXPECT_NE(dry.out.find("\"mcpServers\""), std::string::npos);
  EXPECT_FALSE(stdfs::exists(project_ / ".mcp.json"));
}

// Installs running at once, each for a project of its own, share the host's
// own file: each one that says "added" has its entry there, none is lost.
TEST_F(McpInstall, InstallsAtOnceLoseNoEntry) {
  if (!testing_support::can_run_shell_scripts()) GTEST_SKIP() << "it starts the installs from bash, in their own directories";
  stdfs::create_directories(root() / "config");
  write_file(root() / "config" / ".claude.json", "{\"numStartups\": 3}");
  constexpr int kInstalls = 20;
  std::vector<std::future<std::optional<platform::RunOutput>>> runs;
  for (int i = 0; i < kInstalls; ++i) {
    const stdfs::path dir = root() / ("p" + std::to_string(i));
    stdfs::create_directories(dir);
    runs.push_back(std::async(std::launch::async, [dir] {
      const std::string script = "cd '" + dir.string() + "' && exec '" + LUMO_BINARY + "' mcp install --local";
      auto ran = testing_support::run_started({"bash", {"-c", script}, std::nullopt, std::chrono::seconds(60), true});
      return ran ? std::optional(*ran) : std::nullopt;
    }));
  }
  int added = 0;
  for (auto& run : runs) {
    const auto ran = run.get();
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->exit_code, 0) << ran->err;
    if (ran->out.starts_with("added lumo's tool server")) ++added;
  }
  EXPECT_EQ(added, kInstalls);
  const Json written = Json::parse(read_file(root() / "config" / ".claude.json"));
  EXPECT_EQ(written["numStartups"], 3);
  int entries = 0;
  for (int i = 0; i < kInstalls; ++i) {
    const std::string dir = (root() / ("p" + std::to_string(i))).string();
    if (written.contains("projects") && written["projects"].contains(dir) &&
        written["projects"][dir]["mcpServers"].contains("lumo")) {
      ++entries;
    }
  }
  EXPECT_EQ(entries, kInstalls) << written.dump(1);
}

// An install waits while another holds the lock of the file's directory,
// then changes the file as it finds it then: nothing another writer put in
// meanwhile is lost.
TEST_F(McpInstall, AnInstallWaitsForTheOneBeforeItAndKeepsWhatThatOneWrote) {
  const stdfs::path file = root() / "config" / ".claude.json";
  stdfs::create_directories(file.parent_path());
  write_file(file, "{}");
  auto lock = platform::FileLock::acquire_directory(file.parent_path(), std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(lock) << lock.error().message;
  auto install = std::async(std::launch::async, [] { return run_lumo({"mcp", "install", "--user"}); });
  EXPECT_EQ(install.wait_for(std::chrono::milliseconds(700)), std::future_status::timeout)
      << "the install did not wait for the lock";
  EXPECT_EQ(read_file(file), "{}");
  write_file(file, "{\"written\": \"by the one before\"}");
  lock = std::unexpected(Error{"released"});
  const auto ran = install.get();
  EXPECT_EQ(ran.status, 0) << ran.err;
  const Json written = Json::parse(read_file(file));
  EXPECT_EQ(written["written"], "by the one before") << written.dump();
  EXPECT_TRUE(written["mcpServers"].contains("lumo")) << written.dump();
}

}  // namespace
}  // namespace lumo
