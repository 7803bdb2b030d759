/*
 * Pins the exact JSON text that to_json gives for the outcome records. The table tests compare
 * whole strings, so key order, the lack of spaces and the spelling of status and mode values are
 * all part of the contract. They go through json_of, which unwraps a rendering that has to
 * succeed; the invalid UTF-8 test calls to_json itself because it needs to see the failure.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "common/outcomes.hpp"

namespace lumo {
namespace {

// A failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value. The empty fallback then makes the caller's comparison fail too.
std::string json_of(const auto& outcome) {
  auto rendered = to_json(outcome);
  EXPECT_TRUE(rendered.has_value()) << (rendered ? "" : rendered.error().message);
  return rendered.value_or("");
}

TEST(OutcomeJson, RecordsRenderCompactInFieldOrder) {
  struct Case {
    std::string rendered;
    std::string expected;
  };
  // Rendering happens while this array is built, before the loop runs. An absent reply is written
  // as null instead of being left out, empty lists stay as [], and the largest 64-bit count keeps
  // all its digits, which a detour through double would lose.
  const Case cases[] = {
      {json_of(SendOutcome{"test", SendStatus::NoPerch, false}),
       R"({"target":"test","status":"no_perch","queued":false})"},
      {json_of(SendOutcome{" t ", SendStatus::Queued, true}), R"({"target":" t ","status":"queued","queued":true})"},
      {json_of(SendOutcome{"t", SendStatus::EmptyMessage, false}),
       R"({"target":"t","status":"empty_message","queued":false})"},
      {json_of(RingOutcome{"target", RingStatus::Queued, std::nullopt}),
       R"({"target":"target","status":"queued","reply":null})"},
      {json_of(RingOutcome{"t", RingStatus::SentAndReplied, "ok"}),
       R"({"target":"t","status":"sent_and_replied","reply":"ok"})"},
      {json_of(ListOutcome{}), R"({"online":[],"offline":[]})"},
      {json_of(ListOutcome{{PerchInfo{"agent1", 3, "listener", true, false}},
                           {PerchInfo{"b", std::numeric_limits<std::uint64_t>::max(), "unknown", false, true}}}),
       R"({"online":[{"id":"agent1","pending":3,"state":"listener","online":true,"is_live":false}],)"
       R"("offline":[{"id":"b","pending":18446744073709551615,"state":"unknown","online":false,"is_live":true}]})"},
      {json_of(ListOutcome{{PerchInfo{"a\"\x01é", 0, "live", true, true}, PerchInfo{"b", 1, "working", true, false}}, {}}),
       R"({"online":[{"id":"a\"\u0001é","pending":0,"state":"live","online":true,"is_live":true},)"
       R"({"id":"b","pending":1,"state":"working","online":true,"is_live":false}],"offline":[]})"},
      {json_of(StopOutcome{{}, StopMode::All}), R"({"stopped":[],"mode":"all"})"},
      {json_of(StopOutcome{{"a", "b"}, StopMode::Single}), R"({"stopped":["a","b"],"mode":"single"})"},
      {json_of(DoctorOutcome{{DoctorCheck{"n", "warn", "d"}}, 0, 1, 0}),
       R"({"checks":[{"name":"n","status":"warn","detail":"d"}],"pass_count":0,"warn_count":1,"fail_count":0})"},
      {json_of(WhoamiOutcome{"test-agent", true}), R"({"lumo_id":"test-agent","is_live":true})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rendered, c.expected);
}

TEST(OutcomeJson, TextEscapes) {
  struct Case {
    std::string detail;
    std::string expected;
  };
  const Case cases[] = {
      {"quote \" and \\ slash /", R"(quote \" and \\ slash /)"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {std::string("\x01\x1f\x0b", 3) + std::string(1, '\0'), R"(\u0001\u001f\u000b\u0000)"},
      {"é ✓ \x7f", "é ✓ \x7f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_of(DoctorOutcome{{DoctorCheck{"n", "pass", c.detail}}, 1, 0, 0}),
              R"({"checks":[{"name":"n","status":"pass","detail":")" + c.expected +
                  R"("}],"pass_count":1,"warn_count":0,"fail_count":0})");
  }
}

TEST(OutcomeJson, InvalidUtf8IsARenderingError) {
  // A byte that cannot occur in UTF-8, a two-byte lead with nothing after it, and the encoded
  // surrogate U+D800.
  for (const std::string bad : {"\xff", "a\xc3", "\xed\xa0\x80"}) {
    const auto rendered = to_json(SendOutcome{bad, SendStatus::Sent, false});
    EXPECT_FALSE(rendered.has_value()) << bad;
    // The bad id comes after a valid entry, so an error deep in a list must fail the whole
    // rendering.
    const auto listed = to_json(ListOutcome{{}, {PerchInfo{"ok", 0, "listener", false, false}, {bad, 0, "x", false, false}}});
    EXPECT_FALSE(listed.has_value()) << bad;
  }
}

}  // namespace
}  // namespace lumo
