#include <gtest/gtest.h>

#include "common/text/utf8.hpp"

namespace lumo::utf8 {
namespace {

TEST(Utf8, Validity) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},          {"ascii", true},       {"é✓😀", true},        {"\xc3", false},
      {"\xc0\xaf", false}, {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false}, {"\xff", false},
      {std::string("a\0b", 3), true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid(c.text), c.valid) << c.text;
}

// ASCII is read eight bytes at a time: what follows or breaks such a run is
// still read as a sequence, wherever it falls against the eight.
TEST(Utf8, ValidityAcrossLongAsciiRuns) {
  struct Case {
    std::string before;  // repeated 0 to 17 times ahead of `tail`
    std::string tail;
    bool valid;
  };
  const Case cases[] = {
      {"x", "", true},
      {"x", "\xff", false},
      {"x", "\x80", false},  // a continuation byte with no lead
      {"x", "\xc3", false},  // cut short at the end
      {"x", "\xc3\xa9", true},
      {"x", "\xe2\x9c\x93" "abcdefgh", true},
      {"x", "\xf0\x9f\x98\x80", true},
      {"x", "\xed\xa0\x80", false},  // a surrogate
      {"x", "abcdefg\xc3", false},
      {"x", "abcdefgh\xc3(", false},
      {std::string(1, '\0'), "\xe2\x9c", false},
      {std::string(1, '\0'), "\x7f", true},
  };
  for (const Case& c : cases) {
    for (std::size_t n = 0; n <= 17; ++n) {
      std::string text;
      for (std::size_t i = 0; i < n; ++i) text += c.before;
      text += c.tail;
      EXPECT_EQ(is_valid(text), c.valid) << n << " before " << c.tail;
      // The same bytes after a sequence of three, which moves the eight.
      EXPECT_EQ(is_valid("\xe2\x9c\x93" + text), c.valid) << n << " after a check mark, before " << c.tail;
    }
  }
}

TEST(Utf8, LossyDecodingReplacesEachBrokenSequenceOnce) {
  EXPECT_EQ(decode_lossy("a\xff" "b"), "a\uFFFD" "b");
  EXPECT_EQ(decode_lossy("\xe2\x9c"), "\uFFFD");         // truncated three-byte sequence
  EXPECT_EQ(decode_lossy("\xe2\x9c" "x"), "\uFFFD" "x");
  EXPECT_EQ(decode_lossy("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate: no valid prefix
  EXPECT_EQ(decode_lossy("é✓"), "é✓");
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"  hello\n", "hello"},
      {"\t\r\n\v\f x y \u3000", "x y"},
      {"\u00a0\u2003hi\u2029\u0085", "hi"},
      {"\u200bhi\u200b", "\u200bhi\u200b"},  // zero-width space is not White_Space
      {"   ", ""},
      {"a \n b", "a \n b"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace lumo::utf8
