// A zet home laid out by a hostile agent: links out of it, pipes and devices
// in place of files, directories where files belong. Every command of the
// built program runs against each layout under a time limit; none may hang,
// die by a signal, answer with anything but JSON or a clean error, or change
// anything outside the home.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/lumo_cli.hpp"
#include "support/platform_facts.hpp"
#include "support/scratch_home.hpp"
#include "support/started_program.hpp"

namespace lumo {
namespace {

namespace stdfs = std::filesystem;
using namespace testing_support;

// Kept as text because it goes straight into the argument list of `timeout`; each command gets the
// full limit for itself.
constexpr const char* kLimitSeconds = "10";

struct Limited {
  Ended ended;
  std::string out;
  std::string err;
};

class HostileHome : public ScratchHome {
 public:
  // Lays out the tree that links in the home will point to. Its `victim` is a complete perch whose
  // record holds the pid of the live `bystander`, so a stop that follows a link there would signal
  // a real process.
  void SetUp() override {
    ScratchHome::SetUp();
    stdfs::create_directories(outside() / "projects" / "app");
    write_file(outside() / "projects" / "app" / "main.cpp", "int main() {}");
    stdfs::create_directories(outside() / "victim" / "inbox");
    write_file(outside() / "victim" / "info.json", info_json_text("victim", "listener", bystander.pid()));
    write_file(outside() / "victim" / "ready", "");
    write_file(outside() / "victim" / "inbox" / "a.msg", "mail");
    write_file(outside() / "file.txt", "precious");
    stdfs::create_directories(lumery());
  }

  stdfs::path outside() const { return root() / "outside"; }
  // An ordinary perch for a layout to spoil; its recorded pid belongs to a child already reaped,
  // not to a running listener.
  stdfs::path perch(const std::string& id) { return make_perch(id, "listener", reaped_pid(), true); }

  // Takes the target first, as create_symlink does. The target may be absent, which the dangling
  // layouts use, but `at` must be free or the call throws.
  void link(const stdfs::path& target, const stdfs::path& at) {
    stdfs::create_directories(at.parent_path());
    stdfs::create_symlink(target, at);
  }
  // A failed ASSERT here leaves only this helper, so the calling layout carries on with the
  // failure recorded.
  void fifo(const stdfs::path& at) {
    stdfs::create_directories(at.parent_path());
    ASSERT_TRUE(make_fifo(at.string())) << at;
  }

  // The built program under `timeout`, which kills it at the limit.
  Limited run_limited(const std::vector<std::string>& args) {
    // KILL cannot be caught or ignored, so even a stuck program ends. `list --json` becomes
    // `timeout -s KILL 10 <lumo> list --json`.
    std::vector<std::string> full{"-s", "KILL", kLimitSeconds, LUMO_BINARY};
    full.insert(full.end(), args.begin(), args.end());
    const std::string out = (root() / "run.out").string();
    const std::string err = (root() / "run.err").string();
    auto started = Started::start("/usr/bin/timeout", full, out, err);
    if (!started) return {};
    // Braced initialisers are evaluated left to right, so wait() returns before either output file
    // is read.
    Limited ran{started->wait(), read_file(out), read_file(err)};
    return ran;
  }

  LiveChild bystander;
};

struct Layout {
  std::string name;
  // Receives the fixture as a HostileHome&, so the helpers it calls have to be public: protected
  // access from the derived test class would not reach through that type.
  std::function<void(HostileHome&)> make;
  std::vector<std::string> targets;          // perch ids given to send and stop
  // Relative to home(), not to lumery(), hence the `lumery/` prefix in the entries.
  std::vector<std::string> must_remain = {};  // paths below the home that must survive every command
};

TEST_F(HostileHome, NoCommandHangsCrashesOrReachesOutside) {
  if (!can_create_symlinks(root())) GTEST_SKIP() << "symbolic links cannot be made here";
  if (!make_fifo((root() / "probe").string())) GTEST_SKIP() << "named pipes cannot be made here";
  if (!stdfs::exists("/usr/bin/timeout")) GTEST_SKIP() << "no /usr/bin/timeout to hold commands to a limit";
  const stdfs::path out = outside();
  const std::vector<Layout> layouts{
      {"nested is a link", [&](HostileHome& h) { h.perch("team"); h.link(out / "projects", lumery() / "team" / "nested"); },
       {"team", "app", "team-w1", "team-avel"}},
      {"perch is a link", [&](HostileHome& h) { h.link(out / "victim", lumery() / "victim"); }, {"victim"}},
      {"markers are links",
       [&](HostileHome& h) {
         const auto dir = h.perch("p");
         for (const char* name : {".has-messages", "poison", ".idle-ready"}) h.link(out / "file.txt", dir / name);
       },
       {"p"}},
      {"markers are dangling links",
       [&](HostileHome& h) {
         // Neither target exists, so creating a marker through its link would add a new file
         // outside and change the snapshot.
         const auto dir = h.perch("p");
         h.link(out / "made-poison", dir / "poison");
         h.link(out / "made-marker", dir / ".has-messages");
       },
       {"p"}},
      {"inbox is a link", [&](HostileHome& h) { h.link(out / "victim" / "inbox", h.perch("p") / "inbox"); }, {"p"}},
      {"spool and registry are links",
       [&](HostileHome& h) {
         h.link(out / "file.txt", h.perch("p") / "spool.db");
         h.link(out / "made-registry", lumery() / ".registry");
       },
       {"p"}},
      {"records are pipes",
       [&](HostileHome& h) {
         const auto dir = h.perch("p");
         // The name must be free before a pipe can take it. A plain open of a pipe for reading
         // blocks until a writer comes, which would run into the limit.
         stdfs::remove(dir / "info.json");
         h.fifo(dir / "info.json");
         h.fifo(lumery() / ".session-cache");
         h.fifo(home() / "settings.json");
       },
       {"p"}},
      {"markers and spool are pipes",
       [&](HostileHome& h) {
         const auto dir = h.perch("p");
         for (const char* name : {"poison", ".has-messages", "spool.db"}) h.fifo(dir / name);
       },
       {"p"}},
      {"record is an endless device",
       [&](HostileHome& h) {
         const auto dir = h.perch("p");
         stdfs::remove(dir / "info.json");
         // Reading this never reaches an end of file, so a reader without a size bound would not
         // finish.
         h.link("/dev/zero", dir / "info.json");
       },
       {"p"}},
      {"ids whose parent is dot-dot", [](HostileHome&) {}, {"..-avel", "..-w3", ".-avel"}},
      {"directories where files belong",
       [&](HostileHome& h) {
         const auto dir = h.perch("p");
         stdfs::remove(dir / "ready");
         // Both directories stay empty, so a plain remove would succeed on them; that is why they
         // are listed as having to remain.
         stdfs::create_directories(dir / "ready");
         stdfs::create_directories(dir / "inbox" / "sub.msg");
       },
       {"p"},
       {"lumery/p/ready", "lumery/p/inbox/sub.msg"}},
      {"groups file is a link", [&](HostileHome& h) { h.link(out / "file.txt", home() / "groups.json"); }, {}},
      {"groups file is a pipe, its lock a link",
       [&](HostileHome& h) {
         h.fifo(home() / "groups.json");
         h.link(out / "file.txt", home() / "groups.json.lock");
       },
       {}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    // remove_all deletes a link itself and does not follow it, so clearing the previous layout
    // leaves the outside tree alone.
    stdfs::remove_all(lumery());
    for (const char* name : {"settings.json", "groups.json", "groups.json.lock"}) stdfs::remove(home() / name);
    stdfs::create_directories(lumery());
    layout.make(*this);
    const auto before = tree_snapshot(out);
    // All commands of a layout run in this order on the same home, each meeting what the earlier
    // ones left. Four targets give 5 + 8 + 1 = 14 runs, no targets 6.
    std::vector<std::vector<std::string>> commands{
        {"list", "--json"}, {"doctor", "--json"}, {"doctor", "--fix", "--json"}, {"group", "list", "--json"},
        {"group", "rm", "team"}};
    for (const std::string& id : layout.targets) {
      commands.push_back({"send", "--json", id, "hello"});
      commands.push_back({"stop", "--json", id});
    }
    commands.push_back({"stop", "--all", "--json"});
    for (const auto& args : commands) {
      const Limited ran = run_limited(args);
      // Adds the argument before the last when there are more than two: `send --json p hello`
      // shows as "send p", `doctor --fix --json` as "doctor --fix".
      const std::string shown = args[0] + (args.size() > 2 ? " " + args[args.size() - 2] : "");
      ASSERT_TRUE(ran.ended.exited) << shown << ": ended by a signal (the time limit, or a crash)";
      const int status = ran.ended.status;
      // A KILL at the limit can also surface as an exit status, 128 + 9 = 137, so the signal check
      // above is not enough.
      ASSERT_NE(status, 137) << shown << ": still running at the limit of " << kLimitSeconds << " s";
      // Status 1 fits both accepted forms: a JSON object on standard output, or nothing there and
      // a `lumo: ` line on standard error. Status 2 is accepted only as the latter.
      const bool answered = (status == 0 || status == 1) && output_json({status, ran.out, ran.err}).is_object();
      const bool clean_error = (status == 1 || status == 2) && ran.out.empty() && ran.err.starts_with("lumo: ");
      EXPECT_TRUE(answered || clean_error) << shown << ": status " << status << "\nout: " << ran.out
                                           << "\nerr: " << ran.err;
    }
    EXPECT_EQ(tree_snapshot(out), before);
    // Were `..` taken as the parent in `..-avel`, its `nested` directory would be
    // lumery/../nested, which is this path.
    EXPECT_FALSE(stdfs::exists(home() / "nested")) << "nothing resolves next to the lumery";
    for (const std::string& path : layout.must_remain) EXPECT_TRUE(stdfs::exists(home() / path)) << path;
  }
  // Checked once after all layouts; the zero wait only polls, and the child must still be running.
  EXPECT_FALSE(bystander.wait_exited(0)) << "the pid recorded outside the home was signalled";
}

}  // namespace
}  // namespace lumo
