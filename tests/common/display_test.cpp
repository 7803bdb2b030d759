#include "common/util/display.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumo {
namespace {

TEST(EscapeForTerminal, ControlsAndDirectionMarksBecomeVisibleEscapes) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain id-1", "plain id-1"},
      {"\x1b[2Jgone", "\\x1b[2Jgone"},
      {"a\tb\r\nc", "a\\x09b\\x0d\\x0ac"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xC2\x85 \xC2\x9b", "c1 \\u0085 \\u009b"},
      {"evil\xE2\x80\xAEtxt.exe", "evil\\u202etxt.exe"},
      {"\xE2\x80\x8F\xE2\x81\xA6\xE2\x81\xA9\xD8\x9C", "\\u200f\\u2066\\u2069\\u061c"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x90\xA6 \xC2\xA0", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x90\xA6 \xC2\xA0"},
      {"bad \xFF\xC3 end", "bad \\xff\\xc3 end"},
      {"C:\\path\\x1b", "C:\\path\\x1b"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_for_terminal(c.text), c.shown) << c.shown;
}
TEST(DisplayWidth, CountsTheColumnsATerminalShows) {
  struct Case {
    std::string text;
    std::size_t width;
  };
  const Case cases[] = {
      {"", 0},
      {"alice", 5},
      {"\xE6\x97\xA5\xE6\x9C\xAC", 4},             // two CJK ideographs
      {"\xEF\xBC\xA1", 2},                         // fullwidth A
      {"\xED\x95\x9C", 2},                         // a Hangul syllable
      {"e\xCC\x81t\xC3\xA9", 3},                   // e + combining acute, t, precomposed e-acute
      {"\xF0\x9F\x98\x80", 2},                     // an emoji
      {"\xE2\x9D\xA4\xEF\xB8\x8F", 1},             // a narrow symbol and a variation selector
      {"a\xE2\x80\x8D" "b", 2},                    // a zero-width joiner
      {"\xFF", 1},                                 // a stray byte
  };
  for (const Case& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

TEST(DisplayWidth, PadsToTheColumnNotTheByteCount) {
  EXPECT_EQ(pad_to_width("\xE6\x97\xA5", 4), "\xE6\x97\xA5  ");
  EXPECT_EQ(pad_to_width("e\xCC\x81", 3), "e\xCC\x81  ");
  EXPECT_EQ(pad_to_width("toolong", 3), "toolong");
}

}  // namespace
}  // namespace lumo
