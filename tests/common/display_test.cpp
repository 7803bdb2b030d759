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

}  // namespace
}  // namespace lumo
