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

// Resolving creates nothing; a command that must write creates the home and
// its lumery, with their parents.
TEST_F(HomeResolution, ZetHomeWinsAndIsCreatedWithParentsOnlyWhenAskedTo) {
  const stdfs::path deep = root() / "a" / "b" / "zet";
  set_env("ZET_HOME", deep.string());
  auto home = resolve_home();
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(home->root, deep);
  EXPECT_EQ(home->lumery, deep / "lumery");
  EXPECT_FALSE(stdfs::exists(root() / "a"));
  ASSERT_TRUE(create_home(*home)) << "the home could not be made";
  EXPECT_TRUE(stdfs::is_directory(deep / "lumery"));
  EXPECT_TRUE(create_home(*home)) << "making a home that is there changes nothing";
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
    auto home = resolve_home();
    if (!c.expected) {
      ASSERT_FALSE(home.has_value());
      EXPECT_TRUE(home.error().message.starts_with(c.error)) << home.error().message;
      continue;
    }
    ASSERT_TRUE(home.has_value()) << home.error().message;
    EXPECT_EQ(home->root, root() / *c.expected);
    EXPECT_FALSE(stdfs::exists(home->root));
  }
}

// A relative home is taken below the working directory at resolving, once:
// the value handed down stays the same home when the directory changes.
TEST_F(HomeResolution, RelativeHomeBecomesAbsoluteBelowTheWorkingDirectory) {
  const stdfs::path saved = stdfs::current_path();
  stdfs::create_directories(root() / "work");
  stdfs::current_path(root() / "work");
  const stdfs::path work = stdfs::current_path();
  set_env("ZET_HOME", (stdfs::path(".") / "rel" / "." / "zet").string());
  auto home = resolve_home();
  stdfs::current_path(root());
  auto later = resolve_home();
  stdfs::current_path(saved);
  ASSERT_TRUE(home.has_value()) << home.error().message;
  EXPECT_TRUE(home->root.is_absolute()) << home->root;
  EXPECT_EQ(home->root, work / "rel" / "zet");
  EXPECT_EQ(home->lumery, work / "rel" / "zet" / "lumery");
  EXPECT_FALSE(stdfs::exists(work / "rel"));
  ASSERT_TRUE(later.has_value()) << later.error().message;
  EXPECT_NE(later->root, home->root) << "the same words from elsewhere name another home";
  EXPECT_TRUE(later->root.is_absolute()) << later->root;
}

TEST_F(HomeResolution, UncreatableDirectoriesAreUnrecoverableErrors) {
  const stdfs::path file = root() / "file";
  testing_support::write_file(file, "x");

  set_env("ZET_HOME", (file / "zet").string());
  auto home = resolve_home();
  ASSERT_FALSE(home.has_value());
  EXPECT_TRUE(home.error().message.starts_with("Failed to create ZET_HOME directory: ")) << home.error().message;

  // A file as the home: nothing can be created under it.
  const Home on_file{file, file / "lumery"};
  set_env("ZET_HOME", file.string());
  struct Case {
    Result<fs::Path> result;
    std::string prefix;
  };
  const Case cases[] = {
      {[]() -> Result<fs::Path> {
         TRY_ASSIGN(const Home h, resolve_home());
         return h.lumery;
       }(),
       "Failed to create lumery directory: "},
      {ensure_avel_dir(on_file), "Failed to create avel directory: "},
      {ensure_status_dir(on_file), "Failed to create status directory: "},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.prefix;
    EXPECT_TRUE(c.result.error().message.starts_with(c.prefix)) << c.result.error().message;
    EXPECT_GT(c.result.error().message.size(), c.prefix.size()) << "the cause follows the message";
  }
}

class Layout : public ScratchHome {};

TEST_F(Layout, ResolvingCreatesOnlyTheLumeryAndThePathsAreTheStandardOnes) {
  const Home resolved = zet();
  EXPECT_TRUE(stdfs::is_directory(home() / "lumery"));
  EXPECT_FALSE(stdfs::exists(home() / "avels"));
  EXPECT_FALSE(stdfs::exists(home() / "status"));

  auto avels = ensure_avel_dir(resolved);
  ASSERT_TRUE(avels.has_value());
  EXPECT_EQ(*avels, home() / "avels" / "tracked");
  EXPECT_TRUE(stdfs::is_directory(*avels));

  EXPECT_EQ(resolved.settings_path(), home() / "settings.json");
  EXPECT_FALSE(stdfs::exists(home() / "settings.json"));
  EXPECT_EQ(resolved.agent_info_path("bob"), home() / "avels" / "tracked" / "agents" / "bob" / "info.json");
  EXPECT_EQ(resolved.seed_path(), home() / "avels" / "tracked" / "seed");
  EXPECT_EQ(resolved.session_cache_path(), home() / "lumery" / ".session-cache");
  EXPECT_EQ(resolved.registry_path(), home() / "lumery" / ".registry");
  EXPECT_EQ(resolved.status_dir(), home() / "status");
}

}  // namespace
}  // namespace lumo
