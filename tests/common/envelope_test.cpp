#include "common/envelope.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "common/protocol.hpp"

namespace lumo {
namespace {

const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";

TEST(Envelope, IdsAreFreshAndOfOneForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_message_id();
    EXPECT_TRUE(is_message_id(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
  for (const std::string& bad : std::vector<std::string>{"", "0123456789ABCDEF0123456789ABCDEF", kId + "0", kId.substr(1),
                                "0123456789abcdef0123456789abcdeg"}) {
    EXPECT_FALSE(is_message_id(bad)) << bad;
  }
}

TEST(Envelope, ALineRoundTripsAndOnlyItsExactFormIsRead) {
  const Envelope full{.id = kId, .reply_to = kOther, .ttl_seconds = 1800, .urgent = true, .sent_ms = 1797496468123};
  EXPECT_EQ(envelope_line(full),
            "__MESSAGE__:" + kId + " re=" + kOther + " ttl=1800 urgent sent=1797496468123");
  for (const Envelope& e : {full, Envelope{.id = kId}, Envelope{.id = kId, .urgent = true},
                            Envelope{.id = kId, .reply_to = kOther}}) {
    EXPECT_EQ(parse_envelope_line(envelope_line(e)), e) << envelope_line(e);
  }
  // Anything else is a body line that happens to start the same way.
  for (const std::string& line : std::vector<std::string>{"__MESSAGE__:", "__MESSAGE__:" + kId + " ", "__MESSAGE__:" + kId + " re=x",
                                 "__MESSAGE__:" + kId + " ttl=0", "__MESSAGE__:" + kId + " ttl=-1",
                                 "__MESSAGE__:" + kId + " ttl=01", "__MESSAGE__:" + kId + " ttl=99999999999",
                                 "__MESSAGE__:" + kId + " urgent urgent", "__MESSAGE__:" + kId + " urgent re=" + kOther,
                                 "__MESSAGE__:" + kId + "  urgent", "__MESSAGE__:" + kId + " priority=high",
                                 "__MESSAGE__: " + kId, "__message__:" + kId}) {
    EXPECT_EQ(parse_envelope_line(line), std::nullopt) << line;
  }
}

TEST(Envelope, APayloadCarriesItOnlyWhenAsked) {
  const Envelope e{.id = kId, .reply_to = kOther};
  EXPECT_EQ(format_message("bob", "hi"), "__REPLY_TO__:bob\nhi\n");
  const std::string payload = format_message("bob", "hi\nthere", &e);
  EXPECT_EQ(payload, "__REPLY_TO__:bob\n__MESSAGE__:" + kId + " re=" + kOther + "\nhi\nthere\n");
  const Payload parsed = parse_payload(payload);
  EXPECT_EQ(parsed.from_id, "bob");
  EXPECT_EQ(parsed.body, "hi\nthere");
  EXPECT_EQ(parsed.envelope, e);
  // Without a sender, and a body whose first line only looks like one.
  EXPECT_EQ(parse_payload(format_message("", "x", &e)).envelope, e);
  const Payload lookalike = parse_payload("__REPLY_TO__:bob\n__MESSAGE__:not an id\nbody\n");
  EXPECT_EQ(lookalike.envelope, std::nullopt);
  EXPECT_EQ(lookalike.body, "__MESSAGE__:not an id\nbody");
}

}  // namespace
}  // namespace lumo
