#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/lumery.hpp"
#include "support/platform_facts.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

using testing_support::ScratchHome;
using testing_support::set_env;
namespace stdfs = std::filesystem;

class HomeResolution : public ScratchHome {};

TEST_F(HomeResolution, ZetHomeWinsAndIsCreatedWithParents) {
  const stdfs::path deep = root() / "a" / "b" / "zet";
  set_env("ZET_HOME", deep.string());
  auto home = zet_home();
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(*home, deep);
  EXPECT_TRUE(stdfs::is_directory(deep));
}

TEST_F(HomeResolution, ExistingFileAtHomeIsReturnedUnchanged) {
  const stdfs::path file = root() / "plain-file";
  testing_support::write_file(file, "x");
  set_env("ZET_HOME", file.string());
  auto home = zet_home();
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(*home, file);
  EXPECT_TRUE(stdfs::is_regular_file(file));
}

TEST_F(HomeResolution, FallbacksWhenZetHomeIsUnusable) {
  if (!testing_support::default_home_uses_xdg()) {
    GTEST_SKIP() << "the default home comes from LOCALAPPDATA and USERPROFILE here (see EnvTest)";
  }
  struct Case {
    const char* name;
    std::optional<std::string> zet, xdg, home;
    std::optional<std::string> expected;  // relative to root(); nullopt: error
    std::string error = "XDG_DATA_HOME or HOME must be set: ";
  };
  const Case cases[] = {
      {"empty ZET_HOME falls to XDG", "", "xdg", "h", "xdg/zet"},
      {"unset ZET_HOME, relative XDG ignored", std::nullopt, "relative", "h", "h/.local/share/zet"},
      {"empty XDG falls to HOME", std::nullopt, "", "h", "h/.local/share/zet"},
      {"invalid UTF-8 ZET_HOME is an error, never the default", "\xff", std::nullopt, "h", std::nullopt,
       "Failed to create ZET_HOME directory: "},
      {"nothing usable", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto absolute = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
      if (!v || v->empty() || *v == "relative" || *v == "\xff") return v;
      return (root() / *v).string();
    };
    set_env("ZET_HOME", c.zet);
    testing_support::ScopedEnv xdg("XDG_DATA_HOME", absolute(c.xdg));
    testing_support::ScopedEnv home_var("HOME", absolute(c.home));
    auto home = zet_home();
    if (!c.expected) {
      ASSERT_FALSE(home.has_value());
      EXPECT_TRUE(home.error().message.starts_with(c.error)) << home.error().message;
      continue;
    }
    ASSERT_TRUE(home.has_value()) << home.error().message;
    EXPECT_EQ(*home, root() / *c.expected);
    EXPECT_TRUE(stdfs::is_directory(*home));
  }
}

TEST_F(HomeResolution, UncreatableDirectoriesAreUnrecoverableErrors) {
  const stdfs::path file = root() / "file";
  testing_support::write_file(file, "x");

  set_env("ZET_HOME", (file / "zet").string());
  auto home = zet_home();
  ASSERT_FALSE(home.has_value());
  EXPECT_TRUE(home.error().message.starts_with("Failed to create ZET_HOME directory: ")) << home.error().message;

  // A file as the home is returned as is; nothing can be created under it.
  set_env("ZET_HOME", file.string());
  struct Case {
    Result<fs::Path> result;
    std::string prefix;
  };
  const Case cases[] = {
      {lumery_dir(), "Failed to create lumery directory: "},
      {avel_dir(), "Failed to create avel directory: "},
      {status_dir(), "Failed to create status directory: "},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.prefix;
    EXPECT_TRUE(c.result.error().message.starts_with(c.prefix)) << c.result.error().message;
    EXPECT_GT(c.result.error().message.size(), c.prefix.size()) << "the cause follows the message";
  }
}

class Layout : public ScratchHome {};

TEST_F(Layout, GettersCreateOnlyTheirDirectories) {
  ASSERT_TRUE(lumery_dir().has_value());
  EXPECT_TRUE(stdfs::is_directory(home() / "lumery"));
  EXPECT_FALSE(stdfs::exists(home() / "avels"));

  auto avels = avel_dir();
  ASSERT_TRUE(avels.has_value());
  EXPECT_EQ(*avels, home() / "avels" / "tracked");
  EXPECT_TRUE(stdfs::is_directory(*avels));

  EXPECT_EQ(settings_path().value(), home() / "settings.json");
  EXPECT_FALSE(stdfs::exists(home() / "settings.json"));
  EXPECT_EQ(perch_dir("a").value(), home() / "lumery" / "a");
  EXPECT_FALSE(stdfs::exists(home() / "lumery" / "a"));
  EXPECT_EQ(nested_perch_dir("a", "a-avel").value(), home() / "lumery" / "a" / "nested" / "a-avel");
  EXPECT_EQ(agent_info_path("bob").value(), home() / "avels" / "tracked" / "agents" / "bob" / "info.json");
  EXPECT_EQ(seed_path().value(), home() / "avels" / "tracked" / "seed");
  EXPECT_EQ(session_cache_path().value(), home() / "lumery" / ".session-cache");
  EXPECT_EQ(status_dir().value(), home() / "status");
}

}  // namespace
}  // namespace lumo
