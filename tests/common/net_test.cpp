/*
 * Exercises address parsing, outgoing connections and the loopback listener against real sockets
 * on this machine. An address usually starts as text, passes through parse_socket_address, and the
 * parsed value goes on to connect or is_loopback; the Listener test instead connects to the
 * address its bound socket reports. Failures come back as results, and phrases such as "refused"
 * or "timed out" are looked up in their messages, so changing that wording breaks tests. Each test
 * builds its own peer, and nothing is shared between them.
 */
#include "common/platform/net.hpp"
#include "common/platform/listen.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>

#include "support/listener.hpp"
#include "support/platform_facts.hpp"

namespace lumo::platform {
namespace {

using testing_support::LoopbackListener;
using namespace std::chrono_literals;

TEST(SocketAddress, ParsesNumericAddressesOnly) {
  struct Valid {
    std::string text;
    SocketAddress::Family family;
    std::uint16_t port;
    // What to_text gives back. It differs from the input where IPv6 zeros are compressed:
    // "[0:0:0:0:0:0:0:1]:9" returns as "[::1]:9".
    std::string canonical;
  };
  const Valid valid[] = {
      {"127.0.0.1:80", SocketAddress::Family::Ipv4, 80, "127.0.0.1:80"},
      {"127.0.0.1:0", SocketAddress::Family::Ipv4, 0, "127.0.0.1:0"},
      {"10.1.2.3:65535", SocketAddress::Family::Ipv4, 65535, "10.1.2.3:65535"},
      {"[::1]:80", SocketAddress::Family::Ipv6, 80, "[::1]:80"},
      {"[0:0:0:0:0:0:0:1]:9", SocketAddress::Family::Ipv6, 9, "[::1]:9"},
      {"[::ffff:10.0.0.1]:1", SocketAddress::Family::Ipv6, 1, "[::ffff:10.0.0.1]:1"},
  };
  for (const Valid& v : valid) {
    SCOPED_TRACE(v.text);
    const auto parsed = parse_socket_address(v.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->family, v.family);
    EXPECT_EQ(parsed->port, v.port);
    EXPECT_EQ(to_text(*parsed), v.canonical);
  }

  const std::string invalid[] = {
      "",
      "localhost:80",
      "example.com:443",
      "127.0.0.1",
      "127.0.0.1:",
      "127.0.0.1:65536",
      "::1:80",
      "[::1]",
      "[::1]:",
      "::1",
      "[127.0.0.1]:80",
      "127.0.0.1:8a",
      "1.2.3:80",
      " 127.0.0.1:80",
      "127.0.0.1:80 ",
      "127.0.0.1:+80",
      "127.0.0.1:-1",
      "[fe80::1%lo]:80",
      std::string("127.0.0.1\0x:80", 13),
  };
  for (const std::string& text : invalid) {
    EXPECT_EQ(parse_socket_address(text), std::nullopt) << text;
  }
}

TEST(SocketAddress, OnlyLoopbackAddressesCountAsLoopback) {
  struct Case {
    std::string text;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:1", true},
      {"127.8.9.10:1", true},
      {"127.255.255.255:1", true},
      {"[::1]:1", true},
      {"10.0.0.1:1", false},
      {"0.0.0.0:1", false},
      {"128.0.0.1:1", false},
      {"[::]:1", false},
      {"[::ffff:10.0.0.1]:1", false},
      {"[::ffff:127.0.0.1]:1", false},
      {"[::2]:1", false},
      {"[1::1]:1", false},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_socket_address(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(is_loopback(*parsed), c.loopback) << c.text;
  }
}

TEST(Connect, RefusedAddressFailsAtOnce) {
  const auto address = parse_socket_address(testing_support::refusing_address());
  ASSERT_TRUE(address);
  const auto started = std::chrono::steady_clock::now();
  const auto connection = connect(*address, 2s);
  ASSERT_FALSE(connection);
  EXPECT_NE(connection.error().message.find("refused"), std::string::npos) << connection.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, testing_support::time_bound(1s));
}

TEST(Connect, UnansweredAddressTimesOut) {
  testing_support::StalledListener stalled;
  ASSERT_TRUE(stalled.ready());
  const auto address = parse_socket_address(stalled.address());
  ASSERT_TRUE(address);
  const auto started = std::chrono::steady_clock::now();
  const auto connection = connect(*address, 200ms);
  // Taken before the checks, so that their cost is not counted. The lower bound shows that the
  // full 200 ms were waited.
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(connection);
  EXPECT_NE(connection.error().message.find("timed out"), std::string::npos) << connection.error().message;
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 900ms);
}

TEST(Connection, WritesLargeBuffersWholeOverIpv4AndIpv6) {
  std::string data(4 << 20, '\0');
  // Each 4096-byte block is the one before it with one added to each byte: byte 0 is 0 and byte
  // 4096 is 28673, which is 1 modulo 256. A dropped or repeated block therefore shows.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "ipv6" : "ipv4");
    LoopbackListener listener(LoopbackListener::Mode::ReadAll, ipv6);
    if (!listener.listening()) {
      // The skip leaves the whole test, which is why IPv4 comes first in the loop.
      if (ipv6) GTEST_SKIP() << "no IPv6 loopback on this machine";
      FAIL() << "cannot listen on 127.0.0.1";
    }
    const auto address = parse_socket_address(listener.address());
    ASSERT_TRUE(address);
    auto connection = connect(*address, 2s);
    ASSERT_TRUE(connection) << connection.error().message;
    ASSERT_TRUE(connection->write_all(data));
    connection->close();
    EXPECT_FALSE(connection->is_open());
    const auto received = listener.received();
    ASSERT_TRUE(received);
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not megabytes of
    // data.
    EXPECT_TRUE(*received == data) << "received " << received->size() << " of " << data.size() << " bytes";
  }
}

// On POSIX a write to a reset connection raises SIGPIPE, which by default ends the process, so
// merely reaching the assertions is part of the test.
TEST(Connection, WritingToAClosedPeerIsAnErrorNotASignal) {
  LoopbackListener listener(LoopbackListener::Mode::CloseAtOnce);
  ASSERT_TRUE(listener.listening());
  auto connection = connect(*parse_socket_address(listener.address()), 2s);
  ASSERT_TRUE(connection) << connection.error().message;
  ASSERT_TRUE(listener.received());  // the peer has accepted and closed
  // More than the socket buffers hold, so the writes outlast the peer's reset.
  const std::string data(32 << 20, 'x');
  Result<void> written;
  for (int i = 0; i < 4 && written; ++i) written = connection->write_all(data);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find("write failed"), std::string::npos) << written.error().message;
  connection->close();
  EXPECT_FALSE(connection->write_all("x"));
}

TEST(Listener, ServesEitherLoopbackFamilyAndTellsItsOwnUser) {
  for (const auto family : {SocketAddress::Family::Ipv4, SocketAddress::Family::Ipv6}) {
    const bool v6 = family == SocketAddress::Family::Ipv6;
    SCOPED_TRACE(v6 ? "::1" : "127.0.0.1");
    // Port 0 lets the system choose a free port, which address() then reports.
    auto listener = Listener::bind_loopback(family, 0);
    if (!listener && v6) {
      std::cout << "[  SKIPPED ] ::1: " << listener.error().message << " (no IPv6 loopback here)\n";
      continue;
    }
    ASSERT_TRUE(listener) << listener.error().message;
    EXPECT_EQ(listener->address().family, family);
    EXPECT_TRUE(is_loopback(listener->address()));
    EXPECT_NE(listener->address().port, 0);
    // The same address and port cannot be taken twice.
    EXPECT_FALSE(Listener::bind_loopback(family, listener->address().port));
    auto client = connect(listener->address(), 2s);
    ASSERT_TRUE(client) << client.error().message;
    auto taken = listener->accept(2000ms);
    ASSERT_TRUE(taken && *taken);
    // Where the system can tell, the process at the other end is this user's own.
    EXPECT_NE((*taken)->peer_is_this_user(), std::optional<bool>(false));
    // An unknown user, nullopt, passes the check above but fails this one.
    if (testing_support::knows_peer_users()) {
      EXPECT_EQ((*taken)->peer_is_this_user(), std::optional<bool>(true));
    }
    ASSERT_TRUE(client->write_all("ab"));
    // One point in time bounds all the reads below together, not each by itself.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    std::string got;
    // A stream may deliver the two bytes separately. An empty read means the end, so the assertion
    // inside also keeps this from looping forever.
    while (got.size() < 2) {
      auto some = (*taken)->read_some(16, deadline);
      ASSERT_TRUE(some) << some.error().message;
      ASSERT_FALSE(some->empty());
      got += *some;
    }
    EXPECT_EQ(got, "ab");
    client->close();
    auto end = (*taken)->read_some(16, deadline);
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_EQ(*end, "");  // the end of the stream
  }
}

}  // namespace
}  // namespace lumo::platform
