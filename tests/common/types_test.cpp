/*
 * Covers the info.json record of a perch and the liveness checks built on it. The strict parser
 * must accept or reject whole records, while read_pid and read_parent_pid take a number even from
 * an incomplete one. Process liveness is tried on running and reaped children, and perch liveness
 * then combines the record, the process and the "ready" file.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/lumery.hpp"
#include "common/platform/process.hpp"
#include "common/types.hpp"
#include "support/scratch_home.hpp"

namespace lumo {
namespace {

using testing_support::write_file;

// A complete record with `pid` and `extra` members spliced in.
std::string record(std::string_view pid, std::string_view extra = "", std::string_view state = "\"live\"") {
  // The pid and state are inserted as raw JSON, so 123 is a number and "123" with its quotes is
  // text. The extra part must bring its own leading comma.
  return std::string(R"({"lumo_id":"a","started":"t","mode":"m","pid":)") + std::string(pid) +
         R"(,"session_id":"s","state":)" + std::string(state) + std::string(extra) + "}";
}

TEST(InfoJsonParse, AcceptsAndRejects) {
  // Compared exactly with the parser's message, so a change of wording on either side fails the
  // pid cases.
  constexpr std::string_view kPidError = "data did not match any variant of untagged enum PidValue";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string_view error = "";  // checked when not empty
  };
  // Repeated keys are refused only when the key is known. Null is accepted for the optional
  // members but not for project_history, which may be left out or empty. A numeric pid must be a
  // plain integer up to 4294967295; 1e3 is refused although its value is whole.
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
    // The message is read only when parsing failed, since a successful result holds no error.
    EXPECT_EQ(parsed.has_value(), c.ok) << (parsed ? "" : parsed.error().message);
    if (!parsed && !c.error.empty()) {
      EXPECT_EQ(parsed.error().message, c.error);
    }
  }
}

TEST(InfoJsonParse, FieldValues) {
  auto parsed = parse_info_json(record(R"("123")", R"(,"parent_pid":7,"cwd":"/w","project_history":[{"name":"n","branch":"b","first_seen":"f","last_seen":"l"}])"));
  ASSERT_TRUE(parsed.has_value());
  // A pid given as text stays text and is not converted; std::get throws if the variant holds the
  // number instead.
  EXPECT_EQ(std::get<std::string>(parsed->pid), "123");
  EXPECT_EQ(parsed->state, PerchState::Live);
  EXPECT_EQ(parsed->parent_pid, 7u);
  EXPECT_EQ(parsed->cwd, "/w");
  // An absent optional member is empty, just like one given as null.
  EXPECT_EQ(parsed->agent_id, std::nullopt);
  ASSERT_EQ(parsed->project_history.size(), 1u);
  EXPECT_EQ(parsed->project_history[0].last_seen, "l");
  EXPECT_EQ(std::get<std::uint32_t>(parse_info_json(record("123"))->pid), 123u);
}

class PerchFiles : public testing_support::ScratchHome {};

TEST_F(PerchFiles, LenientPidReading) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint32_t> parent_pid;
  };
  // Integers are read as 64-bit values and cut to their low 32 bits: 4294967297 is 2^32 + 1 and
  // gives 1. 2^64 no longer fits and gives nothing, as do negative numbers, fractions and text.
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
  // A missing file gives no pid, the same answer as an unreadable one.
  std::filesystem::remove(dir / "info.json");
  EXPECT_EQ(read_pid(dir), std::nullopt);
}

TEST(PidLiveness, OwnZeroHugeAndReaped) {
  testing_support::LiveChild child;
  EXPECT_TRUE(is_pid_alive(platform::current_pid()));
  EXPECT_TRUE(is_pid_alive(child.pid()));
  // On POSIX, signalling pid 0 addresses the caller's own process group, and 4294967295 read as a
  // signed number is -1, which addresses many processes. Both need an explicit no, because a plain
  // probe could succeed.
  EXPECT_FALSE(is_pid_alive(0));
  EXPECT_FALSE(is_pid_alive(4294967295u));
  EXPECT_FALSE(is_pid_alive(testing_support::reaped_pid()));
  // Reaping matters as well as killing: on POSIX a dead child that has not been waited for keeps
  // its pid and still answers a probe.
  child.kill_and_reap();
  EXPECT_FALSE(is_pid_alive(child.pid()));
}

TEST_F(PerchFiles, PerchLiveness) {
  testing_support::LiveChild child;
  const std::uint32_t dead = testing_support::reaped_pid();
  struct Case {
    const char* name;
    std::optional<std::string> info;
    bool ready;
    bool live;
  };
  // Live needs a valid record, a ready file and a running pid. A text pid cannot be probed, so
  // there the ready file decides. A living parent does not make up for a dead pid, and {"pid":1}
  // fails as an incomplete record although read_pid would return 1.
  const Case cases[] = {
      {"text pid with ready", record(R"("x")"), true, true},
      {"live pid with ready", record(std::to_string(child.pid())), true, true},
      {"live pid without ready", record(std::to_string(child.pid())), false, false},
      {"dead pid, live parent", record(std::to_string(dead), ",\"parent_pid\":" + std::to_string(child.pid())), true, false},
      {"no record", std::nullopt, true, false},
      {"invalid record", R"({"pid":1})", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Placed directly in the lumery under the name "p", so that the lookup by id below reaches the
    // same directory.
    const auto dir = lumery() / "p";
    // Keeps a ready file or record from the previous case out of this one.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (c.info) write_file(dir / "info.json", *c.info);
    if (c.ready) write_file(dir / "ready", "");
    EXPECT_EQ(perch_is_live(dir), c.live);
    EXPECT_EQ(perch_id_is_live("p").value(), c.live);
  }
}

}  // namespace
}  // namespace lumo
