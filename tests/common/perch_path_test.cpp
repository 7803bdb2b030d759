/*
 * Checks how a perch id, with or without an explicit parent, turns into a directory under the
 * lumery. The path test confirms the kind of each id first, then the directory and the ready file
 * inside it; the second test pins parent inference and kind names without touching a directory.
 */
#include <gtest/gtest.h>

#include "common/lumery.hpp"
#include "common/perch_path.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

class PerchPath : public testing_support::ScratchHome {};

TEST_F(PerchPath, ResolvesFlatAndNestedDirectories) {
  struct Case {
    const char* id;
    std::optional<std::string_view> parent;
    PerchKind kind;
    std::string relative;  // under the lumery directory
  };
  // The last suffix decides: alpha-avel-w1 is a worker of alpha-avel, and that parent is placed
  // flat, so nesting stays one level deep. A suffix with nothing before it, or -w without digits,
  // leaves an ordinary id. An explicit parent replaces the inferred one for alpha-avel but does
  // nothing for alpha.
  const Case cases[] = {
      {"alpha", std::nullopt, PerchKind::Self_, "alpha"},
      {"alpha-avel", std::nullopt, PerchKind::Avel, "alpha/nested/alpha-avel"},
      {"alpha-w2", std::nullopt, PerchKind::Worker, "alpha/nested/alpha-w2"},
      {"alpha-avel-w1", std::nullopt, PerchKind::Worker, "alpha-avel/nested/alpha-avel-w1"},
      {"alpha-spine", std::nullopt, PerchKind::Spine, "alpha-spine"},
      {"alpha-touch", std::nullopt, PerchKind::Touch, "alpha-touch"},
      {"-avel", std::nullopt, PerchKind::Self_, "-avel"},
      {"-spine", std::nullopt, PerchKind::Self_, "-spine"},
      {"alpha-w", std::nullopt, PerchKind::Self_, "alpha-w"},
      {"alpha-avel", "beta", PerchKind::Avel, "beta/nested/alpha-avel"},
      {"alpha", "beta", PerchKind::Self_, "alpha"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(classify_perch_id(c.id), c.kind);
    auto dir = resolve_perch_dir(c.id, c.parent);
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(*dir, lumery() / c.relative);
    EXPECT_EQ(resolve_ready_path(c.id, c.parent).value(), lumery() / c.relative / "ready");
  }
  EXPECT_FALSE(std::filesystem::exists(lumery() / "alpha")) << "resolution creates no perch directory";
}

TEST(PerchKinds, ParentInferenceAndNames) {
  EXPECT_EQ(infer_parent_id("alpha-avel", PerchKind::Avel), "alpha");
  EXPECT_EQ(infer_parent_id("my-web-w12", PerchKind::Worker), "my-web");
  EXPECT_EQ(infer_parent_id("alpha", PerchKind::Self_), std::nullopt);
  EXPECT_EQ(infer_parent_id("alpha-spine", PerchKind::Spine), std::nullopt);
  // The kind alone is not enough: alpha has no worker suffix to strip, so no parent results.
  EXPECT_EQ(infer_parent_id("alpha", PerchKind::Worker), std::nullopt);
  EXPECT_EQ(perch_kind_name(PerchKind::Self_), "Self_");
  EXPECT_EQ(perch_kind_name(PerchKind::Worker), "Worker");
}

}  // namespace
}  // namespace lumo
