// Identifiers built to escape the lumery, given to every command of the built
// program and, for an embedded NUL, to the library: nothing outside the
// lumery may be created, changed or removed, and every command answers with
// an outcome or a clean error.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/lumery.hpp"
#include "common/perch.hpp"
#include "common/spool.hpp"
#include "common/core/send.hpp"
#include "common/core/stop.hpp"
#include "support/lumo_cli.hpp"
#include "support/one_call.hpp"
#include "support/platform_facts.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

using testing_support::once;

namespace stdfs = std::filesystem;
using namespace testing_support;

class HostileIds : public ScratchHome {
 protected:
  // A directory next to the home with a file and a perch-like directory, and
  // the home's own layout as ordinary use leaves it.
  void SetUp() override {
    ScratchHome::SetUp();
    stdfs::create_directories(outside() / "victim");
    write_file(outside() / "keep.txt", "keep");
    write_file(outside() / "victim" / "info.json", info_json_text("victim", "listener", reaped_pid()));
    stdfs::create_directories(outside() / "victim" / "nested" / "linked-w1");
    write_file(outside() / "victim" / "nested" / "linked-w1" / "info.json",
               info_json_text("linked-w1", "working", reaped_pid()));
    make_perch("home-perch", "listener", reaped_pid(), false);
    run_lumo({"list", "--json"});
    run_lumo({"doctor", "--json"});
  }

  stdfs::path outside() const { return root() / "outside"; }

  // Everything but the lumery.
  std::vector<std::string> outside_lumery() const { return tree_snapshot(root(), lumery()); }

  static void expect_answer_or_clean_error(const std::vector<std::string>& args) {
    const Ran ran = run_lumo(args);
    std::string shown;
    for (const std::string& a : args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    const bool answered =
        (ran.status == 0 || ran.status == 1) && ran.err.empty() && output_json(ran).is_object();
    const bool clean_error = (ran.status == 1 || ran.status == 2) && ran.out.empty() && !ran.err.empty() &&
                             (ran.status == 2 || ran.err.starts_with("lumo: "));
    EXPECT_TRUE(answered || clean_error)
        << "status " << ran.status << "\nout: " << ran.out << "\nerr: " << ran.err;
  }
};

TEST_F(HostileIds, CommandsStayInsideTheLumery) {
  if (!can_create_symlinks(root())) GTEST_SKIP() << "no symbolic link to a directory can be made here";
  stdfs::create_directory_symlink(outside() / "victim", lumery() / "linked");
  const auto before = outside_lumery();
  const std::vector<std::string> ids = {"..",
                                        ".",
                                        "a/b",
                                        "a\\b",
                                        "c:x",
                                        "../outside",
                                        "../../outside/victim",
                                        "/tmp",
                                        "linked",
                                        "linked-w1",
                                        "home-perch/../../outside",
                                        std::string(300, 'n'),
                                        "x" + std::string(4096, 'y'),
                                        "-",
                                        "é\u202e"};
  for (const std::string& id : ids) {
    expect_answer_or_clean_error({"send", "--json", id, "hello"});
    expect_answer_or_clean_error({"send", "--json", "--from", id, "home-perch", "from a hostile sender"});
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"list", "--json"},
                                                                {"list", "--json", "--include-avels"},
                                                                {"doctor", "--json"},
                                                                {"doctor", "--fix", "--json"}}) {
    expect_answer_or_clean_error(args);
  }
  expect_answer_or_clean_error({"stop", "--all", "--json"});
  for (const std::string& id : ids) expect_answer_or_clean_error({"stop", "--json", id});
  EXPECT_EQ(outside_lumery(), before);
}

// The library itself refuses an id with a NUL inside rather than cutting it
// short at the NUL, which would name the perch before it.
TEST_F(HostileIds, EmbeddedNulNeverNamesTheShorterPerch) {
  const std::string id("home-perch\0evil", 15);
  const auto before = tree_snapshot(root());
  EXPECT_FALSE(is_valid_perch_id(id));
  const auto sent = send_with_report(zet(), id, "s", "hello");
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->outcome.status, SendStatus::NoPerch);
  EXPECT_FALSE(target_alive(zet(), id));
  (void)enqueue_message(once(perch_of(id).dir), "s", "hello");
  (void)pending_count(once(perch_of(id).dir));
  (void)spool_stats(once(perch_of(id).dir));
  (void)stop(zet(), id, false);
  EXPECT_EQ(tree_snapshot(root()), before);
}

}  // namespace
}  // namespace lumo
