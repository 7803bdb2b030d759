/*
 * Checks how a message becomes a payload, how that payload is framed on a connection, and when a
 * sender may count it as delivered. Building and splitting payloads and the time limits are
 * checked as plain calls; framing and delivery run over loopback sockets. A frame is a four-byte
 * length, highest byte first, followed by that many payload bytes. Sending is checked by the bytes
 * written, while delivery also depends on how the peer ends the connection, so those tests vary
 * the peer's behaviour. Every case opens its own listener and connection, so one case leaves
 * nothing behind for the next.
 */
#include "common/protocol.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "common/platform/listen.hpp"

#include "support/listener.hpp"
#include "support/platform_facts.hpp"

namespace lumo {
namespace {

using testing_support::LoopbackListener;

// Takes a list, not a literal, because a length prefix contains zero bytes and a string built from
// a C string would stop at the first one.
std::string bytes(std::initializer_list<unsigned char> values) {
  return std::string(values.begin(), values.end());
}

TEST(FormatMessage, AddsTheReplyHeaderOnlyForANamedSender) {
  struct Case {
    std::string from;
    std::string body;
    std::string payload;
  };
  // A single space still counts as a named sender; only the empty string leaves the header out.
  // One line feed is added even when the body already ends in one, and a line feed inside the
  // sender passes through unchanged.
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
  // The prefix counts payload bytes, header and final line feed included. For the first case that
  // is 13 for the marker, 9 for the name, 1, 5 for the body and 1: 29, or 0x1d. The last has 70000
  // + 1 = 70001 = 0x00011171, which puts three different non-zero bytes in the prefix and so shows
  // their order.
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

TEST(ParsePayload, SplitsTheReplyHeaderFromTheBody) {
  struct Case {
    std::string payload;
    std::string from;
    std::string body;
  };
  // Exactly one final line feed is taken off, so a body's own last one survives. The marker counts
  // only at the very start and only when a line feed ends the header; otherwise the text stays in
  // the body. An empty name in a complete header reads the same as no header.
  const Case cases[] = {
      {"__REPLY_TO__:bob\nhello\n", "bob", "hello"},
      {"__REPLY_TO__:bob\nline 1\nline 2\n\n", "bob", "line 1\nline 2\n"},
      {"hi\n", "", "hi"},
      {"no final line feed", "", "no final line feed"},
      {"__REPLY_TO__:only a header", "", "__REPLY_TO__:only a header"},
      {"__REPLY_TO__:\nbody\n", "", "body"},
      {"text then __REPLY_TO__:x\n", "", "text then __REPLY_TO__:x"},
  };
  for (const Case& c : cases) {
    const Payload parsed = parse_payload(c.payload);
    EXPECT_EQ(parsed.from_id, c.from) << c.payload;
    EXPECT_EQ(parsed.body, c.body) << c.payload;
  }
  // These names hold no line feed, since the header ends at the first one and a name containing it
  // could not come back whole.
  for (const std::string from : {"a", "test-from", " "}) {
    const Payload round = parse_payload(format_message(from, "x\ny"));
    EXPECT_EQ(round.from_id, from);
    EXPECT_EQ(round.body, "x\ny");
  }
}

// The sizes sit on both sides of a step: exactly 1 MiB is one started mebibyte, 3 + 1 = 4 s, and
// one byte more starts a second, 5 s. Zero bytes start none and keep the base of 3 s.
TEST(FrameDeadline, ThreeSecondsAndOneMorePerStartedMebibyte) {
  using std::chrono::milliseconds;
  EXPECT_EQ(frame_deadline(0), milliseconds(3000));
  EXPECT_EQ(frame_deadline(1), milliseconds(4000));
  EXPECT_EQ(frame_deadline(1u << 20), milliseconds(4000));
  EXPECT_EQ(frame_deadline((1u << 20) + 1), milliseconds(5000));
  EXPECT_EQ(frame_deadline(16u << 20), milliseconds(19000));
}

// A receiver on a real listener: reads one frame, then ends the connection
// in order, refuses the frame, or just lets the connection go (as a receiver
// that dies before it stored the frame does).
enum class Ending { InOrder, Refused, Dropped };
// The thread uses this object through its captured pointer, so the object must stay where it was
// built. Read the frame only after joining the thread, which writes it without a lock.
struct FrameReceiver {
  explicit FrameReceiver(Ending ending) {
    auto bound = platform::Listener::bind_loopback();
    if (!bound) return;
    listener.emplace(std::move(*bound));
    // Started in the constructor's body, when all members are already initialised, including those
    // declared after the thread.
    thread = std::thread([this, ending] {
      // The limit lets the join finish even if no client ever connects. The result is tested
      // twice: for an error, then for no connection.
      auto accepted = listener->accept(std::chrono::seconds(10));
      if (!accepted || !*accepted) return;
      platform::Connection& connection = **accepted;
      frame = read_frame(connection);
      switch (ending) {
        case Ending::InOrder: connection.end_in_order(); break;
        case Ending::Refused: refuse_frame(connection); break;
        case Ending::Dropped: connection.close(); break;
      }
    });
  }
  ~FrameReceiver() {
    // A std::thread destroyed while still joinable ends the program, so an assertion that leaves
    // the test early relies on this join.
    if (thread.joinable()) thread.join();
  }
  std::optional<platform::Listener> listener;
  std::thread thread;
  Result<std::string> frame = fail("no frame");
};

TEST(DeliverMessage, SucceedsOnlyWhenTheReceiverEndsInOrderAfterTheWholeFrame) {
  for (const Ending ending : {Ending::InOrder, Ending::Refused, Ending::Dropped}) {
    SCOPED_TRACE(static_cast<int>(ending));
    if (ending == Ending::Dropped && testing_support::closes_in_order_on_reset()) continue;
    const bool confirm = ending == Ending::InOrder;
    FrameReceiver receiver(ending);
    ASSERT_TRUE(receiver.listener);
    auto connection = platform::connect(receiver.listener->address(), std::chrono::seconds(2));
    ASSERT_TRUE(connection) << connection.error().message;
    const std::string body(300000, 'm');
    const auto delivered = deliver_message(*connection, "alice", body);
    EXPECT_EQ(delivered.has_value(), confirm) << (delivered ? "" : delivered.error().message);
    // All three endings come after the whole frame was read, so the checks below show that a
    // failed delivery was due to the ending and not to missing bytes.
    receiver.thread.join();
    ASSERT_TRUE(receiver.frame) << receiver.frame.error().message;
    EXPECT_EQ(*receiver.frame, format_message("alice", body));
  }
}

TEST(DeliverMessage, FailsWhenThePeerReadsPartOrNeverCloses) {
  struct Case {
    LoopbackListener::Mode mode;
    std::size_t body_size;
    std::chrono::milliseconds at_most;
  };
  // The first two bounds are shorter than the 7 s frame_deadline gives for 4 MiB, so the peer's
  // closing must end the call, not the time limit. The last two leave room above that limit: 4 s
  // for 10 bytes, and 8 s once the header takes the payload past 4 MiB.
  const Case cases[] = {
      {LoopbackListener::Mode::ResetAfterTen, 4 << 20, std::chrono::milliseconds(2000)},
      {LoopbackListener::Mode::CloseAtOnce, 4 << 20, std::chrono::milliseconds(2000)},
      {LoopbackListener::Mode::ReadAllKeepOpen, 10, std::chrono::milliseconds(5000)},
      {LoopbackListener::Mode::NeverRead, 4 << 20, std::chrono::milliseconds(9500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    // Where a reset goes out as an orderly close, a peer that read 10 bytes
    // and reset looks like one that took the frame.
    if (c.mode == LoopbackListener::Mode::ResetAfterTen && testing_support::closes_in_order_on_reset()) continue;
    LoopbackListener listener(c.mode);
    ASSERT_TRUE(listener.listening());
    auto connection =
        platform::connect(*platform::parse_socket_address(listener.address()), std::chrono::seconds(2));
    ASSERT_TRUE(connection) << connection.error().message;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(deliver_message(*connection, "from", std::string(c.body_size, 'x')));
    EXPECT_LT(std::chrono::steady_clock::now() - started, testing_support::time_bound(c.at_most));
  }
}

// The operation's deadline ends the frame's own wait early: a peer that never
// confirms holds the sender no longer than the time the operation has left.
TEST(DeliverMessage, GivesUpWhenTheOperationsDeadlineComesFirst) {
  using namespace std::chrono_literals;
  struct Case {
    LoopbackListener::Mode mode;
    std::size_t body_size;  // the frame alone would wait 3 s, and 7 s for 4 MiB
  };
  const Case cases[] = {{LoopbackListener::Mode::ReadAllKeepOpen, 10}, {LoopbackListener::Mode::NeverRead, 4 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    LoopbackListener listener(c.mode);
    ASSERT_TRUE(listener.listening());
    auto connection = platform::connect(*platform::parse_socket_address(listener.address()), 2s);
    ASSERT_TRUE(connection) << connection.error().message;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(deliver_message(*connection, "from", std::string(c.body_size, 'x'), nullptr, Deadline::after(300ms)));
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the call really waited for the 300 ms deadline instead of failing
    // at once; the upper one starts from 2 s, less than the 3 s base of a frame's own limit.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, testing_support::time_bound(std::chrono::milliseconds(2000)));
  }
}

TEST(ReadFrame, RefusesOversizedAndTruncatedFrames) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The first prefix is 0x01001001, 4097 bytes over 16 MiB, and no payload follows, so the length
  // alone must cause the refusal. The second promises 9 bytes and brings 5; the third stops inside
  // the prefix.
  const Case cases[] = {
      {bytes({0x01, 0x00, 0x10, 0x01}), "too large"},
      {bytes({0, 0, 0, 9}) + "short", "ended early"},
      {bytes({0, 0}), "ended early"},
  };
  for (const Case& c : cases) {
    auto bound = platform::Listener::bind_loopback();
    ASSERT_TRUE(bound) << bound.error().message;
    // One thread can play both sides: the system completes the connection to a listening socket
    // before accept is called, and these few bytes wait in the socket's buffer.
    auto connection = platform::connect(bound->address(), std::chrono::seconds(2));
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->write_all(c.bytes));
    // Ends the stream without closing the connection, so the reader meets an early end instead of
    // waiting for the rest.
    ASSERT_TRUE(connection->shutdown_write());
    auto accepted = bound->accept(std::chrono::seconds(5));
    ASSERT_TRUE(accepted && *accepted);
    const auto frame = read_frame(**accepted);
    ASSERT_FALSE(frame);
    EXPECT_NE(frame.error().message.find(c.error), std::string::npos) << frame.error().message;
  }
}

}  // namespace
}  // namespace lumo
