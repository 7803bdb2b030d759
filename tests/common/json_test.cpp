// The JSON reader: nesting is bounded, a deep text costs memory and time in
// proportion to its size, members given twice are caught where a record
// names them, and an editable document gives back every number as written. This file is a program of its own (see tests/CMakeLists.txt)
// because it replaces the global allocator to count what a read allocates.

#include "common/util/json.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>

#include "common/perch.hpp"

namespace {

std::atomic<std::size_t> g_allocated{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocated += size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Kept out of line so that the compiler does not pair an inlined free with
// the operator new it cannot see into.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace lumo {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) s += piece;
  return s;
}

// Bytes allocated while `read` runs.
template <class Read>
std::size_t allocated_by(Read read) {
  const std::size_t before = g_allocated;
  read();
  return g_allocated - before;
}

std::string nested_arrays(std::size_t depth) { return repeat("[", depth) + repeat("]", depth); }

// A valid perch record with `extra` as the value of a member no reader names.
std::string record_with(const std::string& extra) {
  return R"({"lumo_id":"a","started":"t","mode":"m","pid":7,"session_id":"s","state":"live","zzz":)" + extra +
         "}";
}

TEST(JsonDepth, NestingUpToTheLimitReadsAndBeyondItDoesNot) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"arrays at the limit", nested_arrays(json::kMaxDepth), true},
      {"arrays one beyond", nested_arrays(json::kMaxDepth + 1), false},
      {"objects at the limit", repeat(R"({"a":)", json::kMaxDepth - 1) + "{}" + repeat("}", json::kMaxDepth - 1),
       true},
      {"objects one beyond", repeat(R"({"a":)", json::kMaxDepth) + "{}" + repeat("}", json::kMaxDepth), false},
      {"record at the limit", record_with(nested_arrays(json::kMaxDepth - 1)), true},
      {"record one beyond", record_with(nested_arrays(json::kMaxDepth)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(json::parse(c.text).has_value(), c.ok);
    EXPECT_EQ(json::parse_document(c.text).has_value(), c.ok);
  }
  EXPECT_TRUE(parse_info_json(record_with(nested_arrays(json::kMaxDepth - 1))));
  EXPECT_FALSE(parse_info_json(record_with(nested_arrays(json::kMaxDepth))));
}

TEST(JsonDepth, LargeTextsCostMemoryAndTimeInProportion) {
  // A reader that kept a path text per open level would allocate
  // gigabytes for the deep texts below; one in proportion allocates a few
  // dozen bytes per byte of text at most.
  constexpr std::size_t kBytesPerTextByte = 64;
  constexpr auto kTimeLimit = std::chrono::seconds(2);
  const std::string deep_140k = record_with(nested_arrays(70'000));
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"100,000 nested arrays", nested_arrays(100'000), false},
      {"100,000 unclosed arrays", repeat("[", 100'000), false},
      {"100,000 nested objects", repeat(R"({"a":)", 100'000) + "1" + repeat("}", 100'000), false},
      {"140 KB record with a deep member", deep_140k, false},
      {"140 KB record with a wide member", record_with("[" + repeat("{},", 46'000) + "{}]"), true},
      {"140 KB record with many members", record_with("{" + repeat(R"("k":1,)", 23'000) + R"("k":1})"), true},
  };
  ASSERT_GE(deep_140k.size(), 140'000u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t limit = kBytesPerTextByte * c.text.size();
    const auto start = std::chrono::steady_clock::now();
    bool read = false;
    std::optional<std::uint32_t> pid;
    EXPECT_LE(allocated_by([&] { read = parse_info_json(c.text).has_value(); }), limit);
    EXPECT_LE(allocated_by([&] { pid = lenient_pid_member(c.text, "pid"); }), limit);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeLimit);
    EXPECT_EQ(read, c.ok);
    EXPECT_EQ(pid, c.ok ? std::optional<std::uint32_t>(7) : std::nullopt);
  }
}

TEST(JsonDuplicates, AKnownMemberGivenTwiceIsAnError) {
  const std::string entry = R"("name":"n","branch":"b","first_seen":"f","last_seen":"l")";
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"once", "{\"a\":1,\"h\":[{" + entry + "}]}", true},
      {"known key twice", "{\"a\":1,\"a\":1,\"h\":[]}", false},
      {"known key thrice, an object first", "{\"a\":{\"b\":1},\"a\":1,\"a\":1}", false},
      {"list key twice", "{\"a\":1,\"h\":[],\"h\":[]}", false},
      {"known key twice in an entry", "{\"a\":1,\"h\":[{" + entry + R"(,"branch":"c"}]})", false},
      {"unknown key twice", "{\"a\":1,\"x\":1,\"x\":[2]}", true},
      {"unknown key twice in an entry", "{\"a\":1,\"h\":[{" + entry + R"(,"x":1,"x":2}]})", true},
      {"same key in two objects", "{\"a\":1,\"x\":{\"a\":1},\"h\":[{" + entry + "},{" + entry + "}]}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto doc = json::parse_document(c.text);
    ASSERT_TRUE(doc);
    const json::ObjectReader reader(*doc);
    const auto a = reader.optional_u32("a");
    const auto h = json::read_entries(reader, "h", read_project_history_entry);
    EXPECT_EQ(a.has_value() && h.has_value(), c.ok);
    if (a) {
      EXPECT_EQ(*a, std::optional<std::uint32_t>(1));
    }
  }
}

TEST(JsonDuplicates, PlainParseKeepsTheLastValue) {
  const auto value = json::parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->at("a"), 2);
}

TEST(JsonEditable, NumbersComeBackAsWritten) {
  const char* const numbers[] = {
      "0", "-0", "7", "-7", "1.0", "2.50", "1e3", "1E3", "1e+3", "2.5E-10", "0.1",
      "12345678901234567890123", "-12345678901234567890123", "18446744073709551615", "18446744073709551616",
      "-9223372036854775809", "1e400", "-5e-400", "3.14159265358979323846264338327950288",
  };
  for (const char* number : numbers) {
    SCOPED_TRACE(number);
    const std::string text = std::string(R"({"n":)") + number + R"(,"list":[)" + number + R"(,"1-2e3"],"-1":)" +
                             number + "}";
    const auto document = json::parse_editable(text);
    ASSERT_TRUE(document);
    const std::string expected = std::string("{\n  \"n\": ") + number + ",\n  \"list\": [\n    " + number +
                                 ",\n    \"1-2e3\"\n  ],\n  \"-1\": " + number + "\n}\n";
    EXPECT_EQ(json::dump_editable(*document), expected);
  }
}

TEST(JsonEditable, EverythingElseReadsAndWritesAsTheOrderedReaderDoes) {
  // Texts whose numbers have one way of being written: the editable document
  // writes them exactly as the ordered reader of the library does.
  const char* const texts[] = {
      R"({})",
      R"([])",
      R"("text")",
      R"(null)",
      R"({"z": 1, "a": [true, false, null], "m": {"": "", "k": [[], {}, [{}]]}})",
      R"({"s": "quote \" backslash \\ slash \/ tab \t nul \u0000 esc \u001b", "u": "\u00e9\ud83d\ude00 é"})",
      R"({"numbers in strings": "1, -2, 3e4", "4": -5, "k\"6": [7, -8]})",
      "\xEF\xBB\xBF {\"bom\": 1} \n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const auto document = json::parse_editable(text);
    ASSERT_TRUE(document);
    EXPECT_EQ(json::dump_editable(*document), nlohmann::ordered_json::parse(text).dump(2) + "\n");
  }
  auto document = json::parse_editable(R"({"a": 1.50})");
  ASSERT_TRUE(document);
  (*document)["b"] = 10;
  (*document)["c"] = json::Editable::array({2.5, "x"});
  EXPECT_EQ(json::dump_editable(*document), "{\n  \"a\": 1.50,\n  \"b\": 10,\n  \"c\": [\n    2.5,\n    \"x\"\n  ]\n}\n");
}

TEST(JsonEditable, RefusesWhatParseRefuses) {
  const std::string texts[] = {
      "{\"a\": 1,}", "{\"a\": 1} x", "\"\\ud800\"", "{\"a\": \"\xff\"}", nested_arrays(json::kMaxDepth + 1), "",
      "[01]", "[-01]", "[1.]", "[.5]", "[1e]", "[1e+]", "[+1]", "[-]", "[1.5e3e4]", "[0x10]", "[1 2]", "[1-2]", "[2true]",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_FALSE(json::parse(text));
    EXPECT_FALSE(json::parse_editable(text));
  }
  EXPECT_TRUE(json::parse_editable(nested_arrays(json::kMaxDepth)));
}

}  // namespace
}  // namespace lumo
