#include "common/protocol.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/listener.hpp"

namespace lumo {
namespace {

using testing_support::LoopbackListener;

std::string bytes(std::initializer_list<unsigned char> values) {
  return std::string(values.begin(), values.end());
}

TEST(FormatMessage, AddsTheReplyHeaderOnlyForANamedSender) {
  struct Case {
    std::string from;
    std::string body;
    std::string payload;
  };
  const Case cases[] = {
      {"test-from", "hello", "__REPLY_TO__:test-from\nhello\n"},
      {"", "hi", "hi\n"},
      {" ", "x", "__REPLY_TO__: \nx\n"},
      {"a", "line1\nline2\r\n", "__REPLY_TO__:a\nline1\nline2\r\n\n"},
      {"odd\nsender", "b", "__REPLY_TO__:odd\nsender\nb\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_message(c.from, c.body), c.payload) << c.from << "/" << c.body;
  }
}

TEST(SendMessage, WritesOneLengthPrefixedFrame) {
  struct Case {
    std::string from;
    std::string body;
    std::string frame;
  };
  const Case cases[] = {
      {"test-from", "hello", bytes({0, 0, 0, 0x1d}) + "__REPLY_TO__:test-from\nhello\n"},
      {"", "hi", bytes({0, 0, 0, 3, 0x68, 0x69, 0x0a})},
      {"", "\xC3\xA9\xE2\x82\xAC",
       bytes({0, 0, 0, 6}) + "\xC3\xA9\xE2\x82\xAC\n"},  // "é€": 2 characters, 5 bytes
      {"", std::string(70000, 'z'), bytes({0, 1, 0x11, 0x71}) + std::string(70000, 'z') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + "/" + c.body.substr(0, 10));
    LoopbackListener listener;
    ASSERT_TRUE(listener.listening());
    auto connection =
        platform::connect(*platform::parse_socket_address(listener.address()), std::chrono::seconds(2));
    ASSERT_TRUE(connection) << connection.error().message;
    ASSERT_TRUE(send_message(*connection, c.from, c.body));
    connection->close();
    EXPECT_EQ(listener.received(), c.frame);
  }
}

}  // namespace
}  // namespace lumo
