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
