/*
 * Checks how perch records are read, how ids are judged and where perches lie on disk.
 * parse_info_json is strict about a record, while read_pid, read_parent_pid and probe_perch still
 * draw what they can from text it rejects; perch_is_live needs both a valid record and signs of
 * life. An id alone decides its kind and usually its parent, and those two decide the directory.
 * Tests that touch files use the PerchFiles fixture and its scratch home; the others work on
 * strings or on real child processes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/lumery.hpp"
#include "common/perch.hpp"
#include "common/platform/process.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

namespace stdfs = std::filesystem;
using testing_support::write_file;

// A complete record with `pid` and `extra` members spliced in.
std::string record(std::string_view pid, std::string_view extra = "", std::string_view state = "\"live\"") {
  // `pid` and `state` go in as raw JSON, so the caller chooses the type and brings the quotes: 1,
  // "123" or null. `extra` must start with a comma. It comes last, so a member repeated there is
  // the later of the two.
  return std::string(R"({"lumo_id":"a","started":"t","mode":"m","pid":)") + std::string(pid) +
         R"(,"session_id":"s","state":)" + std::string(state) + std::string(extra) + "}";
}

TEST(InfoJsonParse, AcceptsAndRejects) {
  // Compared whole and not as a phrase: a pid of the wrong type or out of range must give exactly
  // this text.
  constexpr std::string_view kPidError = "data did not match any variant of untagged enum PidValue";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string_view error = "";  // checked when not empty
  };
  // Strictness applies to the members the record knows. An unknown one may hold anything and
  // appear twice, while a known one given twice is an error, inside a history entry as well. pid
  // takes text or a number up to 4294967295, the largest 32-bit value; parent_pid takes no text.
  // null is accepted for the optional members but not for project_history.
  const Case cases[] = {
      {"all keys, nulls", record("1", R"(,"parent_pid":null,"parent_id":null,"agent_id":null,"cwd":null,"project_history":[])"), true},
      {"extra key ignored", record("1", R"(,"zzz":{"x":[1,2]})"), true},
      {"duplicate unknown key ignored", record("1", R"(,"zzz":1,"zzz":2)"), true},
      {"surrounding whitespace", " \n" + record("1") + "\n ", true},
      {"text pid", record(R"("123")"), true},
      {"largest pid", record("4294967295"), true},
      {"history entry", record("1", R"(,"project_history":[{"name":"n","branch":"b","first_seen":"f","last_seen":"l","x":1}])"), true},
      {"negative pid", record("-1"), false, kPidError},
      {"fractional pid", record("12.5"), false, kPidError},
      {"exponent pid", record("1e3"), false, kPidError},
      {"pid too large", record("4294967296"), false, kPidError},
      {"null pid", record("null"), false, kPidError},
      {"bool pid", record("true"), false, kPidError},
      {"duplicate known key", record("1", R"(,"mode":"again")"), false},
      {"duplicate in history entry", record("1", R"(,"project_history":[{"name":"n","name":"m","branch":"b","first_seen":"f","last_seen":"l"}])"), false},
      {"capital state", record("1", "", "\"Live\""), false},
      {"unknown state", record("1", "", "\"idle\""), false},
      {"null history", record("1", R"(,"project_history":null)"), false},
      {"history entry missing key", record("1", R"(,"project_history":[{"name":"n"}])"), false},
      {"string parent_pid", record("1", R"(,"parent_pid":"5")"), false},
      {"negative parent_pid", record("1", R"(,"parent_pid":-5)"), false},
      {"missing session_id", R"({"lumo_id":"a","started":"t","mode":"m","pid":1,"state":"live"})", false},
      {"not an object", "[1]", false},
      {"trailing garbage", record("1") + "x", false},
      {"truncated", record("1").substr(0, 20), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_info_json(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << (parsed ? "" : parsed.error().message);
    if (!parsed && !c.error.empty()) {
      EXPECT_EQ(parsed.error().message, c.error);
    }
  }
}

TEST(InfoJsonParse, FieldValues) {
  auto parsed = parse_info_json(record(R"("123")", R"(,"parent_pid":7,"cwd":"/w","project_history":[{"name":"n","branch":"b","first_seen":"f","last_seen":"l"}])"));
  ASSERT_TRUE(parsed.has_value());
  // A pid given as text stays text, even when it is all digits. The last check reads the same
  // digits without quotes and gets a number.
  EXPECT_EQ(std::get<std::string>(parsed->pid), "123");
  EXPECT_EQ(parsed->state, PerchState::Live);
  EXPECT_EQ(parsed->parent_pid, 7u);
  EXPECT_EQ(parsed->cwd, "/w");
  EXPECT_EQ(parsed->agent_id, std::nullopt);
  ASSERT_EQ(parsed->project_history.size(), 1u);
  EXPECT_EQ(parsed->project_history[0].last_seen, "l");
  EXPECT_EQ(std::get<std::uint32_t>(parse_info_json(record("123"))->pid), 123u);
}

// Each test gets a new scratch home, so no perch is carried from one test to the next.
class PerchFiles : public testing_support::ScratchHome {};

TEST_F(PerchFiles, LenientPidReading) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint32_t> parent_pid;
  };
  // No valid record is needed here, only a JSON object in valid UTF-8: a bad byte in another
  // member costs the pid as well. A number above 32 bits is cut, not refused: 4294967297 is 2^32 +
  // 1 and gives 1. One that does not fit 64 bits, a negative one or a fraction gives nothing, even
  // 3.0.
  const Case cases[] = {
      {"numbers", R"({"pid":12,"parent_pid":34})", 12, 34},
      {"not a valid record still gives the number", R"({"pid":5})", 5, std::nullopt},
      {"string pid", R"({"pid":"123"})", std::nullopt, std::nullopt},
      {"low 32 bits", R"({"pid":4294967297})", 1, std::nullopt},
      {"above 64 bits", R"({"pid":18446744073709551616})", std::nullopt, std::nullopt},
      {"negative", R"({"pid":-3,"parent_pid":-1})", std::nullopt, std::nullopt},
      {"fraction", R"({"pid":3.0})", std::nullopt, std::nullopt},
      {"not an object", "[1]", std::nullopt, std::nullopt},
      {"not JSON", "pid: 3", std::nullopt, std::nullopt},
      {"invalid UTF-8", "{\"pid\":3,\"x\":\"\xff\"}", std::nullopt, std::nullopt},
  };
  const auto dir = home() / "p";
  std::filesystem::create_directories(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "info.json", c.content);
    EXPECT_EQ(read_pid(dir), c.pid);
    EXPECT_EQ(read_parent_pid(dir), c.parent_pid);
  }
  // A missing file reads as no pid, just as an unreadable one does.
  std::filesystem::remove(dir / "info.json");
  EXPECT_EQ(read_pid(dir), std::nullopt);
}

TEST(PidLiveness, OwnZeroHugeAndReaped) {
  testing_support::LiveChild child;
  EXPECT_TRUE(is_pid_alive(testing_support::own_pid()));
  EXPECT_TRUE(is_pid_alive(child.pid()));
  // On POSIX these two values are not single processes to kill(): 0 means the caller's own process
  // group, and 4294967295 becomes -1, meaning every process it may signal. Passed on unchecked,
  // either could look alive.
  EXPECT_FALSE(is_pid_alive(0));
  EXPECT_FALSE(is_pid_alive(4294967295u));
  EXPECT_FALSE(is_pid_alive(testing_support::reaped_pid()));
  // Killing alone would not do on POSIX: until it is reaped, a dead child stays as a zombie and
  // its pid still answers.
  child.kill_and_reap();
  EXPECT_FALSE(is_pid_alive(child.pid()));
}

// What the probe finds, and the rule of perch_is_live over it: a valid record
// is required, the parent pid never counts, a text pid counts as running.
TEST_F(PerchFiles, ProbeAndPerchLiveness) {
  // Has to outlive the loop below, since its pid stands in the records as the running one.
  testing_support::LiveChild child;
  const std::string alive = std::to_string(child.pid());
  const std::string dead = std::to_string(testing_support::reaped_pid());
  const std::string live_parent = ",\"parent_pid\":" + alive;
  using L = PerchLiveness;
  struct Case {
    const char* name;
    std::optional<std::string> info;
    bool ready;
    // The probe's own finding, which does not settle `live`: a text pid is found as NoPid yet
    // makes a live perch, given a valid record and the ready file.
    L found;
    bool valid;
    bool live;
  };
  // A running parent changes what is found but not the verdict. With a dead pid and a live parent
  // the probe says ParentAlive and the perch is still not live; with a text pid and the same
  // parent it is live, because of the text pid. An invalid record is never live, even when its pid
  // runs. The last case repeats a member inside an unknown object, which leaves the record valid.
  const Case cases[] = {
      {"text pid with ready", record(R"("x")"), true, L::NoPid, true, true},
      {"text pid, live parent", record(R"("x")", live_parent), true, L::ParentAlive, true, true},
      {"live pid with ready", record(alive), true, L::PidAlive, true, true},
      {"live pid without ready", record(alive), false, L::NoReady, true, false},
      {"dead pid", record(dead), true, L::Dead, true, false},
      {"dead pid, live parent", record(dead, live_parent), true, L::ParentAlive, true, false},
      {"no record", std::nullopt, true, L::NoPid, false, false},
      {"invalid record, dead pid", "{\"pid\":" + dead + "}", true, L::Dead, false, false},
      {"invalid record, live pid", "{\"pid\":" + alive + "}", true, L::PidAlive, false, false},
      {"invalid record, live parent only", "{\"parent_pid\":" + alive + "}", true, L::ParentAlive, false, false},
      {"not JSON", "{", true, L::NoPid, false, false},
      // A member given twice: the record is invalid, liveness takes the last.
      {"pid twice, the last alive", "{\"pid\":" + dead + ",\"pid\":" + alive + "}", true, L::PidAlive, false, false},
      {"pid twice, the last dead", record(alive, ",\"pid\":" + dead), true, L::Dead, false, false},
      {"parent twice, the last alive", record(dead, ",\"parent_pid\":" + dead + live_parent), true, L::ParentAlive,
       false, false},
      {"system twice, the last another", record(alive, R"(,"system":"","system":"no-such-system")"), true,
       L::OtherSystem, false, false},
      {"system twice, the last empty", record(alive, R"(,"system":"no-such-system","system":"")"), true, L::PidAlive,
       false, false},
      {"nested member twice", record(alive, R"(,"zzz":{"pid":1,"pid":2})"), true, L::PidAlive, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = lumery() / "p";
    // Clears what the case before left. A remaining ready file would turn "live pid without ready"
    // into a live perch.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (c.info) write_file(dir / "info.json", *c.info);
    // The file is empty: its being there is the whole signal.
    if (c.ready) write_file(dir / "ready", "");
    const PerchProbe probe = probe_perch(dir);
    EXPECT_EQ(probe.liveness, c.found);
    EXPECT_EQ(probe.record.has_value(), c.valid);
    EXPECT_EQ(perch_is_live(dir), c.live);
  }
}

TEST_F(PerchFiles, ResolvesFlatAndNestedDirectories) {
  struct Case {
    const char* id;
    // Overrides the parent that would be inferred from the id; it has no effect on a Self perch,
    // which lies flat.
    std::optional<std::string_view> parent;
    PerchKind kind;
    std::string relative;  // under the lumery directory
  };
  // The last suffix decides. "alpha-avel-w1" is a worker whose parent is "alpha-avel", so it lies
  // in alpha-avel/nested and not below alpha. A suffix with nothing before it, or "-w" without
  // digits, is an ordinary name. Spine and Touch perches have a suffix but still lie flat.
  const Case cases[] = {
      {"alpha", std::nullopt, PerchKind::Self, "alpha"},
      {"alpha-avel", std::nullopt, PerchKind::Avel, "alpha/nested/alpha-avel"},
      {"alpha-w2", std::nullopt, PerchKind::Worker, "alpha/nested/alpha-w2"},
      {"alpha-avel-w1", std::nullopt, PerchKind::Worker, "alpha-avel/nested/alpha-avel-w1"},
      {"alpha-spine", std::nullopt, PerchKind::Spine, "alpha-spine"},
      {"alpha-touch", std::nullopt, PerchKind::Touch, "alpha-touch"},
      {"-avel", std::nullopt, PerchKind::Self, "-avel"},
      {"-spine", std::nullopt, PerchKind::Self, "-spine"},
      {"alpha-w", std::nullopt, PerchKind::Self, "alpha-w"},
      {"alpha-avel", "beta", PerchKind::Avel, "beta/nested/alpha-avel"},
      {"alpha", "beta", PerchKind::Self, "alpha"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(classify_perch_id(c.id), c.kind);
    const PerchLocation location = locate_perch(zet(), c.id, c.parent);
    EXPECT_EQ(location.perch.dir, lumery() / c.relative);
    EXPECT_EQ(location.perch.id, c.id);
    EXPECT_EQ(location.perch.kind, c.kind);
    EXPECT_EQ(ready_path(location.perch.dir), lumery() / c.relative / "ready");
    EXPECT_EQ(location.fallback_note, std::nullopt);
  }
  EXPECT_EQ(info_path(flat_perch_dir(zet(), "alpha")), lumery() / "alpha" / "info.json");
  EXPECT_FALSE(std::filesystem::exists(lumery() / "alpha")) << "resolution creates no perch directory";
}

TEST(PerchKinds, ParentInferenceAndNames) {
  EXPECT_EQ(infer_parent_id("alpha-avel", PerchKind::Avel), "alpha");
  EXPECT_EQ(infer_parent_id("my-web-w12", PerchKind::Worker), "my-web");
  EXPECT_EQ(infer_parent_id("alpha", PerchKind::Self), std::nullopt);
  EXPECT_EQ(infer_parent_id("alpha-spine", PerchKind::Spine), std::nullopt);
  // The kind alone is not enough: without a worker suffix on the id there is nothing to cut off,
  // and so no parent.
  EXPECT_EQ(infer_parent_id("alpha", PerchKind::Worker), std::nullopt);
  // The underscore is part of the name, so a comparison with "Self" would not match.
  EXPECT_EQ(perch_kind_name(PerchKind::Self), "Self_");
  EXPECT_EQ(perch_kind_name(PerchKind::Worker), "Worker");
}


TEST(PerchNames, ValidIdentifiers) {
  struct Case {
    std::string id;
    bool valid;
  };
  // Both kinds of slash and the colon are refused on every system. The last id needs its explicit
  // length, or it would end at the NUL and be the valid name "a".
  const Case cases[] = {
      {"alpha", true}, {"a-avel", true}, {"é", true},     {"", false},          {".", false},
      {"..", false},   {"a/b", false},   {"a\\b", false}, {"c:x", false},       {"...", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_perch_id(c.id), c.valid) << c.id;
}

// The rule is the same on every system, whatever the file system there would
// make of the name: each case gives the verdict and a phrase of the reason.
TEST(PerchNames, NamesWindowsChangesOrTakesAreRefusedEverywhere) {
  struct Case {
    std::string id;
    std::string_view reason;  // empty: a valid id
  };
  constexpr std::string_view kTrailing = "cannot end with a dot or a space";
  constexpr std::string_view kOwn = "a name the lumery keeps for itself";
  constexpr std::string_view kControl = "control characters";
  // Ends the phrase with " (" so that the one for CON cannot match a message that names CONIN$.
  const auto device = [](std::string_view name) {
    return std::string("this one names ") + std::string(name) + " (";
  };
  // Kept in named strings because a Case holds only a view of its reason; a temporary made inside
  // the table would be gone before the loop reads it.
  const std::string con = device("CON"), com1 = device("COM1"), lpt9 = device("LPT9"), nul = device("NUL");
  const std::string com_sup1 = device("COM\u00b9"), lpt_sup3 = device("LPT\u00b3"), aux = device("AUX");
  const std::string conin = device("CONIN$"), conout = device("CONOUT$");
  // For device names, what counts is the part before the first dot, without trailing spaces and in
  // any case: "con .txt" and "con.tar.gz" are both CON. More letters or a suffix make another
  // name, as in "console" or "con-avel". The literal "\x01" "alice" is split because a hex escape
  // takes all the hex digits that follow, and would swallow the a.
  const Case cases[] = {
      // trailing dots and spaces, which Windows drops
      {"alice.", kTrailing},
      {"alice ", kTrailing},
      {"alice. .", kTrailing},
      {"a.b", ""},
      {" alice", ""},
      {"al ice", ""},
      // device names, in any case, with or without an extension
      {"con", con},
      {"CON", con},
      {"Con", con},
      {"con.txt", con},
      {"con .txt", con},
      {"con.tar.gz", con},
      {"Com1.log", com1},
      {"lpt9", lpt9},
      {"NUL.json", nul},
      {"aux", aux},
      {"COM\u00b9", com_sup1},
      {"lpt\u00b3.log", lpt_sup3},
      {"console", ""},
      {"xcon", ""},
      {"con-avel", ""},
      {"conx.txt", ""},
      {"com0", ""},
      {"com10", ""},
      {"lpt", ""},
      {"COM\u2074", ""},  // superscript four is no device
      {"CONIN$", conin},
      {"conout$", conout},
      {"Conin$.txt", conin},
      {"conout$ .log", conout},
      {"conin", ""},
      {"conin$x", ""},
      {"com1-w3", ""},
      // the lumery's own names, and the files kept beside them
      {".registry", kOwn},
      {".REGISTRY", kOwn},
      {".registry-wal", kOwn},
      {".Registry-journal", kOwn},
      {".session-cache", kOwn},
      {".Session-Cache.tmp-5", kOwn},
      {"..session-cache.tmp-12", kOwn},
      {".spool-counts", kOwn},
      {".Spool-Counts.tmp-3", kOwn},
      {".registryx", ""},
      {"registry", ""},
      {"session-cache", ""},
      {".sessions", ""},
      // control characters anywhere, and the printable ASCII about them
      {"a\tb", kControl},
      {"\x01" "alice", kControl},
      {"alice\x1f", kControl},
      {"alice\x7f", kControl},
      {"alice\u0085", kControl},  // a C1 control
      {"a\u202eb", kControl},     // a bidirectional mark
      {std::string("a\0\x1b", 3), kControl},
      {std::string("a\0b", 3), "this one holds NUL"},
      // what Windows does not allow in file names
      {"a*b", "this one holds \"*\""},
      {"a?b", "this one holds \"?\""},
      {"<a>", "this one holds \"<\" and \">\""},
      {"a|b", "which Windows does not allow in file names"},
      {"\"a\"", "this one holds \"\"\""},
      {".REGıSTRY", kOwn},  // the fold takes the dotless i to I
      {"~alice!", ""},
      {"a b~c", ""},
      // UTF-8 ids that are fine
      {"\u00e9cole", ""},
      {"\u00c9COLE", ""},
      {"Stra\u00dfe", ""},
      {"\u65e5\u672c\u8a9e", ""},
      {"caf\u00e9.txt", ""},
      {"emoji-\U0001f600", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto checked = check_perch_id(c.id);
    EXPECT_EQ(checked.has_value(), c.reason.empty()) << (checked ? "" : checked.error().message);
    if (!checked && !c.reason.empty()) {
      // Where an id breaks several rules, the phrase also fixes which one is reported: NUL
      // together with an escape character gives the control character reason, NUL alone is named
      // as NUL.
      EXPECT_NE(checked.error().message.find(c.reason), std::string::npos) << checked.error().message;
    }
  }
}

// Ids earlier builds took and the rule now refuses: a perch of one may be
// there, to be read, left and stopped. Nothing else the rule refuses is one.
TEST(PerchNames, OnlyWhatTheRuleTookInLastMakesAnEarlierId) {
  // An id counts only if the newer rules are all it breaks: "a*b" does, but "a*b." also ends in a
  // dot and "a*b/c" holds a separator. False does not mean refused, since the valid "alice" gives
  // false too.
  const std::pair<std::string_view, bool> cases[] = {
      {"a*b", true},   {"a?b", true},         {"\"x\"", true},  {"<|>", true}, {"CONIN$", true},
      {"conout$.txt", true}, {"alice", false}, {"con", false}, {"a*b.", false}, {"a*b/c", false},
      {".registry", false},  {"", false},
  };
  for (const auto& [id, earlier] : cases) EXPECT_EQ(is_earlier_perch_id(id), earlier) << id;
}

TEST(PerchNames, IdsThatDifferOnlyInLetterCaseAreOnePerch) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // Both ids are folded to capitals, one character to one, and then compared. Nothing is trimmed,
  // so a trailing space makes another id.
  const Case cases[] = {
      {"alice", "alice", true},
      {"alice", "ALICE", true},
      {"Alice-avel", "aLICE-AVEL", true},
      {"alice", "alicf", false},
      {"alice", "alice ", false},
      {"a-1", "A-1", true},
      {"a[", "A{", false},  // '[' and '{' are 32 apart like 'A' and 'a', yet no letters
      // Beyond ASCII by Unicode's simple uppercase mapping, in the BMP only.
      {"\u00e9", "\u00c9", true},
      {"\u00e9lodie", "\u00c9LODIE", true},
      {"\u00e9", "\u00e9", true},
      {"\u00e9", "e", false},
      {"\u03c3", "\u03c2", true},       // both fold to capital sigma
      {"\u00df", "\u1e9e", false},      // sharp s has no simple capital
      {"stra\u00dfe", "STRASSE", false},  // nor a mapping to two letters
      {"\u0131", "i", true},             // dotless i folds to I, as i does
      {"\u0130", "i", false},            // the capital with a dot is its own
      {"\u212a", "k", false},            // the Kelvin sign is a capital already
      {"\U00010400", "\U00010428", false},  // Deseret, beyond the BMP
      {"e\u0301", "\u00e9", false},      // no normalisation
      {"a\xff", "A\xff", true},         // stray bytes are kept, the letters fold
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_perch_id(c.a, c.b), c.same) << c.a << " / " << c.b;
    // Asked both ways round, since the answer must not depend on which id comes first.
    EXPECT_EQ(same_perch_id(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

TEST(PerchNames, WorkerNames) {
  struct Case {
    const char* name;
    bool worker;
  };
  // A worker name ends in "-w" and digits alone, with something before them; leading zeros are
  // allowed. In "my-web-w12" the earlier "-w" of "-web" must not be taken for the suffix.
  const Case cases[] = {
      {"agent-w3", true},  {"agent-w03", true}, {"my-web-w12", true}, {"a-wb-w12", true},
      {"agent-w3x", false}, {"agent-w", false},  {"-w3", false},       {"agent", false},
      {"a-web", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_worker_name(c.name), c.worker) << c.name;
}

TEST(PerchNames, NestedPerchTests) {
  struct Case {
    const char* path;
    bool avel;
    bool worker;
  };
  // The test creates none of these paths, so the answer comes from their parts: the last name and
  // a directory called nested right above it. "-avel" passes here, although classify_perch_id
  // takes the same name for a Self perch.
  const Case cases[] = {
      {"/l/a/nested/a-avel", true, false}, {"/l/a/nested/-avel", true, false},
      {"/l/a-avel", false, false},         {"/l/a/other/a-avel", false, false},
      {"/l/a/nested/a-w1", false, true},   {"/l/a-w1", false, false},
      {"/l/a/nested/a", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_nested_avel_perch(c.path), c.avel) << c.path;
    EXPECT_EQ(is_nested_worker_perch(c.path), c.worker) << c.path;
  }
}

TEST_F(PerchFiles, ListPerchesReadsOneNestingLevelAndDropsFlatDuplicates) {
  // The last argument, when given, is the perch to nest under: "a" puts a-avel in a/nested/a-avel.
  make_perch("a", "listener", 1, false);
  make_perch("a-avel", "avel", 2, false, "a");
  make_perch("a-avel", "avel", 3, false);                  // flat duplicate of the nested one
  make_perch("c", "live", 4, false, "a-avel/nested/b");  // two levels deep: ignored
  // From here on, entries that are no perches: a directory without a record, one whose record is
  // cut short, and a plain file. They must be passed over without spoiling the rest of the list.
  stdfs::create_directories(lumery() / "no-record");
  stdfs::create_directories(lumery() / "broken");
  write_file(lumery() / "broken" / "info.json", "{\"lumo_id\":");
  write_file(lumery() / ".registry", "");

  const auto perches = list_perches(zet());
  std::vector<std::string> found;
  for (const PerchEntry& p : perches) found.push_back(fs::path_text(p.dir.lexically_relative(lumery())));
  // Sorted because the test does not rely on the order in which directories are listed.
  std::sort(found.begin(), found.end());
  // The path tells which of the two a-avel perches was kept, as their ids are equal. It is joined
  // through stdfs::path to get the system's own separator.
  EXPECT_EQ(found, (std::vector<std::string>{"a", fs::path_text(stdfs::path("a") / "nested" / "a-avel")}));
  for (const PerchEntry& p : perches) {
    EXPECT_EQ(p.id, fs::name_text(p.dir));
    EXPECT_EQ(p.info.lumo_id, p.id);
  }
}

}  // namespace
}  // namespace lumo
