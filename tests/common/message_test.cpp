#include <gtest/gtest.h>

#include <string>

#include "common/message.hpp"

namespace lumo {
namespace {

// The one rule every entry applies: what passes, what it becomes, and the
// sentence for what does not.
TEST(Message, TheBodyRule) {
  struct Case {
    std::string body;
    std::string text;   // the trimmed body, when it passes
    std::string error;  // part of the sentence, when it does not
  };
  const std::string largest(kMaxBodyBytes, 'x');
  const Case cases[] = {
      {"hello", "hello", ""},
      {"  \t hello world \n", "hello world", ""},
      {"\u3000\u00a0note\u2029", "note", ""},  // Unicode white space, not only ASCII
      {"line one\n\nline two", "line one\n\nline two", ""},
      {"", "", ""},
      {" \n\t\u3000", "", ""},  // nothing but white space: empty, not refused
      {largest, largest, ""},
      {largest + "y", "", "larger than 16 MiB"},
      {std::string(kMaxBodyBytes + 1, ' '), "", "larger than 16 MiB"},  // the size is of the body as given
      {"caf\xc3", "", "not valid UTF-8"},
      {"\xed\xa0\x80", "", "not valid UTF-8"},
      {std::string("a\0b", 3), "", "NUL"},
      {std::string("hello\0", 6), "", "NUL"},  // a trailing NUL is not trimmed away
  };
  for (const Case& c : cases) {
    const std::string shown = c.body.substr(0, 24);
    const auto message = Message::from_body(c.body);
    const auto checked = checked_body(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(message.has_value()) << shown << ": " << message.error().message;
      EXPECT_EQ(message->text(), c.text) << shown;
      EXPECT_EQ(message->empty(), c.text.empty()) << shown;
      ASSERT_TRUE(checked.has_value()) << shown;
      EXPECT_EQ(*checked, c.text) << shown;
    } else {
      ASSERT_FALSE(message.has_value()) << shown;
      EXPECT_NE(message.error().message.find(c.error), std::string::npos) << message.error().message;
      ASSERT_FALSE(checked.has_value()) << shown;
      EXPECT_EQ(checked.error().message, message.error().message);
    }
  }
}

}  // namespace
}  // namespace lumo
