/*
 * Pins down the pure text functions of the web layer on literal strings, with no socket involved.
 * Request text goes through parse_head, which answers with a Head, a NeedMore or a Refusal
 * carrying an HTTP status, and the tests pick the alternative before looking inside it. Other
 * cases look up query and cookie values by name, and the last ones check the exact bytes of
 * responses and server events. The tests share no state and can run in any order.
 */
#include "lumo/web/http.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumo::web {
namespace {

// Each entry in lines must bring its own CRLF, because only the blank line that ends the head is
// added here. A Host header is already present, so a case that passes another one tests a
// duplicate.
std::string with_headers(const std::string& lines) { return "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n" + lines + "\r\n"; }

TEST(ParseHead, ReadsTheRequestLineAndHeaders) {
  const std::string text =
      "POST /api/send?x=1&y=%20 HTTP/1.1\r\nHost:  127.0.0.1:8080 \r\nContent-Type: application/json\r\n"
      "Content-Length: 5\r\nX-Thing: a\tb\r\n\r\nhello";
  const auto parsed = parse_head(text);
  // get_if gives null for another alternative, so the assertion below has to come before any use
  // of head.
  const Head* head = std::get_if<Head>(&parsed);
  ASSERT_NE(head, nullptr);
  // The head size counts everything up to and including the blank line, so only the 5 bytes of
  // "hello" remain after it.
  EXPECT_EQ(head->head_size, text.size() - 5);
  EXPECT_EQ(head->request.method, "POST");
  EXPECT_EQ(head->request.path, "/api/send");
  EXPECT_EQ(head->request.query, "x=1&y=%20");
  EXPECT_EQ(head->request.header("host"), "127.0.0.1:8080");
  EXPECT_EQ(head->request.header("x-thing"), "a\tb");
  EXPECT_EQ(head->request.content_length, 5u);
  EXPECT_FALSE(head->request.header("Host"));  // names are kept in lower case

  // Bare line feeds and HTTP/1.0 are accepted too.
  const auto bare = parse_head("GET /app.js HTTP/1.0\nHost: x\n\n");
  ASSERT_TRUE(std::holds_alternative<Head>(bare));
  EXPECT_EQ(std::get<Head>(bare).request.path, "/app.js");
}

TEST(ParseHead, WaitsForTheWholeHeadWithinItsBound) {
  // The last text lacks just the final line feed, so a lone carriage return must not count as the
  // end.
  for (const std::string partial : {"", "GET / HT", "GET / HTTP/1.1\r\nHost: x\r\n", "GET / HTTP/1.1\r\nHost: x\r\n\r"}) {
    EXPECT_TRUE(std::holds_alternative<NeedMore>(parse_head(partial))) << partial;
  }
  // The 19 bytes before the filler push the text past the bound, so waiting for more input is no
  // longer an acceptable answer.
  const std::string endless = "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes, 'a');
  const auto parsed = parse_head(endless);
  ASSERT_TRUE(std::holds_alternative<Refusal>(parsed));
  EXPECT_EQ(std::get<Refusal>(parsed).status, 431);
  // The end of the head beyond the bound does not count either.
  const auto late = parse_head("GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n");
  ASSERT_TRUE(std::holds_alternative<Refusal>(late));
  EXPECT_EQ(std::get<Refusal>(late).status, 431);
}

TEST(ParseHead, RefusesWhatItDoesNotSpeak) {
  std::string many;
  // The loop includes kMaxHeaders itself, so it writes one header more than the limit even before
  // Host is counted.
  for (std::size_t i = 0; i <= kMaxHeaders; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
  struct Case {
    std::string text;
    int status;
  };
  // Malformed text gives 400, and so does a repeated Content-Length even when both values agree. A
  // well-formed length one byte over the limit gives 413, a transfer encoding 501, and too many
  // headers 431.
  const Case cases[] = {
      {"GET  / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1 extra\r\n\r\n", 400},
      {"GET /\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\n\r\n", 400},
      {"GET http://evil.example/ HTTP/1.1\r\n\r\n", 400},
      {"GET * HTTP/1.1\r\n\r\n", 400},
      {"GET /a\x01 HTTP/1.1\r\n\r\n", 400},
      {"GET /\xc3\xa9 HTTP/1.1\r\n\r\n", 400},
      {with_headers("NoColon\r\n"), 400},
      {with_headers(": no name\r\n"), 400},
      {with_headers("Bad Name: x\r\n"), 400},
      {with_headers("X: a\r\n folded\r\n"), 400},
      {with_headers("X: bell\x07\r\n"), 400},
      {with_headers("X: escape\x1b[31m\r\n"), 400},
      {with_headers("Host: twice\r\n"), 400},
      {with_headers("Content-Length: 1\r\nContent-Length: 1\r\n"), 400},
      {with_headers("Cookie: a=1\r\nCookie: b=2\r\n"), 400},
      {with_headers("Content-Length: -1\r\n"), 400},
      {with_headers("Content-Length: 1e3\r\n"), 400},
      {with_headers("Content-Length: 0x10\r\n"), 400},
      {with_headers("Content-Length:\r\n"), 400},
      {with_headers("Content-Length: 99999999999999999999999\r\n"), 400},
      {with_headers("Content-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n"), 413},
      {with_headers("Transfer-Encoding: chunked\r\n"), 501},
      {with_headers(many), 431},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_head(c.text);
    const Refusal* refusal = std::get_if<Refusal>(&parsed);
    ASSERT_NE(refusal, nullptr) << c.text;
    EXPECT_EQ(refusal->status, c.status) << c.text;
    EXPECT_FALSE(refusal->reason.empty());
  }
  // The limit is inclusive, and the declared length is judged from the head alone, since no body
  // follows here.
  const auto largest = parse_head(with_headers("Content-Length: " + std::to_string(kMaxBodyBytes) + "\r\n"));
  ASSERT_TRUE(std::holds_alternative<Head>(largest));
  EXPECT_EQ(std::get<Head>(largest).request.content_length, kMaxBodyBytes);
}

TEST(QueryValue, DecodesTheNamedValue) {
  struct Case {
    std::string query;
    std::string name;
    std::optional<std::string> value;
  };
  // Names are decoded before they are compared, so "i%64" matches "id". A name without "=" yields
  // an empty value, while an absent name or a broken escape yields nullopt.
  const Case cases[] = {
      {"id=alice", "id", "alice"},
      {"token=abc&id=a%20b+c", "id", "a b c"},
      {"id=%3Cscript%3E", "id", "<script>"},
      {"id=%1b%5b31m", "id", "\x1b[31m"},
      {"i%64=x", "id", "x"},
      {"idx=1&id", "id", ""},
      {"ids=1", "id", std::nullopt},
      {"", "id", std::nullopt},
      {"id=%zz", "id", std::nullopt},
      {"id=%4", "id", std::nullopt},
      {"id=%", "id", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(query_value(c.query, c.name), c.value) << c.query;
}

// The wanted name is a prefix of lumo_web_8080 and a suffix of xlumo_web_80, and neither may
// match. The space after a semicolon is optional.
TEST(CookieValue, FindsTheCookieByItsWholeName) {
  EXPECT_EQ(cookie_value("lumo_web_80=abc", "lumo_web_80"), "abc");
  EXPECT_EQ(cookie_value("a=1; lumo_web_80=abc; b=2", "lumo_web_80"), "abc");
  EXPECT_EQ(cookie_value("lumo_web_8080=other;lumo_web_80=mine", "lumo_web_80"), "mine");
  EXPECT_EQ(cookie_value("lumo_web_8080=other", "lumo_web_80"), std::nullopt);
  EXPECT_EQ(cookie_value("xlumo_web_80=a", "lumo_web_80"), std::nullopt);
  EXPECT_EQ(cookie_value("", "lumo_web_80"), std::nullopt);
}

TEST(Responses, CloseAndForbidSniffingCachingAndOutsideContent) {
  const std::string bytes = response_bytes(Response{404, "text/plain; charset=utf-8", "nope\n", {{"X-A", "b"}}});
  EXPECT_TRUE(bytes.starts_with("HTTP/1.1 404 Not Found\r\n"));
  // These are looked up as substrings, so their order in the head is left open; the last three are
  // fragments of a longer header value.
  for (const char* line : {"Content-Length: 5\r\n", "Connection: close\r\n", "X-Content-Type-Options: nosniff\r\n",
                           "Cache-Control: no-store\r\n", "X-A: b\r\n", "default-src 'none'", "script-src 'self'",
                           "frame-ancestors 'none'"}) {
    EXPECT_NE(bytes.find(line), std::string::npos) << line;
  }
  EXPECT_TRUE(bytes.ends_with("\r\n\r\nnope\n"));
}

// In the second case the data splits at its line feeds into "one", an empty line and "event:
// evil". Each gets its own "data: " prefix, and one blank line closes the event.
TEST(ServerEvent, EveryLineOfTheDataIsADataLine) {
  EXPECT_EQ(server_event("view", "{\"a\":1}"), "event: view\ndata: {\"a\":1}\n\n");
  // A line break in the data cannot end the event early or start another.
  EXPECT_EQ(server_event("view", "one\n\nevent: evil"), "event: view\ndata: one\ndata: \ndata: event: evil\n\n");
}

}  // namespace
}  // namespace lumo::web
