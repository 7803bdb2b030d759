// The doctor's host row through the built `lumo`: where lumo's hooks are
// installed and whether the host can start what they name; when they are
// missing or name a program the host cannot start, the row says what to run.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/lumo_cli.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

using testing_support::output_json;
using testing_support::read_file;
using testing_support::run_lumo;
using testing_support::ScopedEnv;
using testing_support::write_file;
namespace stdfs = std::filesystem;

class HostHooksRow : public testing_support::ScratchHome {
 protected:
  void SetUp() override {
    ScratchHome::SetUp();
    config_ = root() / "host-config";
    config_env_.emplace("CLAUDE_CONFIG_DIR", config_.string());
    lumo_env_.emplace("LUMO", std::nullopt);
  }
  void TearDown() override {
    lumo_env_.reset();
    config_env_.reset();
    ScratchHome::TearDown();
  }

  // The row as `lumo doctor --json` gives it: "status: detail".
  std::string row() {
    const auto ran = run_lumo({"doctor", "--json"});
    const auto json = output_json(ran);
    for (const auto& check : json.value("checks", nlohmann::json::array())) {
      if (check.value("name", "") == "host hooks") return check.value("status", "") + ": " + check.value("detail", "");
    }
    return "no host hooks row in: " + ran.out;
  }

  stdfs::path config_;
  std::optional<ScopedEnv> config_env_, lumo_env_;
};

TEST_F(HostHooksRow, SaysWhereTheHooksAreAndWhatToRunWhenTheHostCannotStartThem) {
  struct Case {
    const char* name;
    std::string settings;  // empty: no file
    std::string starts;    // the row begins so
    std::string holds;     // and holds this
  };
  // One entry on Stop running `command` (with `args` when given).
  const auto stop_entry = [](const std::string& command, std::optional<nlohmann::json> args = std::nullopt) {
    nlohmann::json entry{{"type", "command"}, {"command", command}};
    if (args) entry["args"] = *args;
    return nlohmann::json{{"hooks", {{"Stop", {{{"hooks", {entry}}}}}}}}.dump();
  };
  const Case cases[] = {
      {"nothing installed", "", "warn: no lumo hooks in", "run lumo hook install"},
      {"a bare name", stop_entry("lumo hook stop"),
       "warn: \"", "settings.json\" runs \"lumo\" by name, which the host looks up without your PATH: run lumo hook "
       "install --user"},
      {"a program that is not there", stop_entry((root() / "gone" / "lumo").string(), nlohmann::json{"hook", "stop"}),
       "warn: \"", "which is not there: run lumo hook install --user"},
      {"the older form", stop_entry("\"" + (root() / "old" / "lumo").string() + "\" hook stop"), "warn: \"",
       "in the older command-line form: run lumo hook install --user"},
  };
  // A program that is there, for the entry of the older form to name.
  stdfs::create_directories(root() / "old");
  write_file(root() / "old" / "lumo", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(config_);
    if (!c.settings.empty()) {
      stdfs::create_directories(config_);
      write_file(config_ / "settings.json", c.settings);
    }
    const std::string found = row();
    EXPECT_TRUE(found.starts_with(c.starts)) << found;
    EXPECT_NE(found.find(c.holds), std::string::npos) << found;
  }

  stdfs::remove_all(config_);
  ASSERT_EQ(run_lumo({"hook", "install"}).status, 0);
  const std::string found = row();
  EXPECT_TRUE(found.starts_with("pass: installed in \"")) << found;
  EXPECT_NE(found.find("settings.json\" (runs \""), std::string::npos) << found;
  EXPECT_NE(found.find("$LUMO is not set"), std::string::npos) << found;
}

}  // namespace
}  // namespace lumo
