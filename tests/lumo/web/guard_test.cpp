/*
 * Drives the web guard with hand-built requests and compares its verdicts and refusal statuses,
 * with no server or socket involved. One token and one port are shared by the guard tests, and two
 * small helpers build requests that are right except for the point under test. The guard's tests
 * separate three grounds for refusal: a wrong host gives 421, a missing or wrong token 403, and a
 * change with the wrong content type 415 or a foreign origin 403. The last tests cover the token
 * itself and the escaping of text for the page.
 */
#include "lumo/web/guard.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace lumo::web {
namespace {

const std::string kToken(64, 'a');
// The hosts, origins and cookie names below spell this port out as 8123, so a new value here must
// be changed there too.
constexpr std::uint16_t kPort = 8123;

// Appends a host header even when the host is empty, so a request without that header has to be
// built by hand.
Request request(std::string method, std::string host, std::vector<std::pair<std::string, std::string>> headers = {},
                std::string query = "") {
  Request r;
  r.method = std::move(method);
  r.path = "/";
  r.query = std::move(query);
  r.headers = std::move(headers);
  r.headers.emplace_back("host", std::move(host));
  return r;
}

// Another cookie comes first, so the guard has to find its own inside the list and not just at the
// start of the header.
std::pair<std::string, std::string> cookie(const std::string& token) {
  return {"cookie", "other=1; lumo_web_8123=" + token};
}

TEST(Guard, AnswersOnlyAtTheLoopbackAddressItServes) {
  const Guard guard(kToken, kPort);
  struct Case {
    std::string host;
    bool served;
  };
  const Case cases[] = {
      {"127.0.0.1:8123", true},  {"[::1]:8123", true},        {"localhost:8123", true},
      {"LocalHost:8123", true},  {"127.0.0.1", false},        {"127.0.0.1:8124", false},
      {"127.0.0.2:8123", false}, {"evil.example:8123", false}, {"a.localhost:8123", false},
      {"[::1]", false},          {"127.0.0.1:8123.evil", false}, {"", false},
  };
  for (const Case& c : cases) {
    // The cookie is right in each case, so a refusal can come only from the host.
    const auto decision = guard.check(request("GET", c.host, {cookie(kToken)}));
    EXPECT_EQ(decision.verdict == Guard::Verdict::Allow, c.served) << c.host;
    if (!c.served) {
      EXPECT_EQ(decision.refusal.status, 421) << c.host;
    }
  }
  Request none;
  none.method = "GET";
  none.path = "/";
  none.headers = {cookie(kToken)};
  EXPECT_EQ(guard.check(none).verdict, Guard::Verdict::Refuse);
}

TEST(Guard, LetsInOnlyWithTheToken) {
  const Guard guard(kToken, kPort);
  const std::string host = "127.0.0.1:8123";
  struct Case {
    const char* what;
    Request request;
    Guard::Verdict verdict;
  };
  // The token is one repeated letter, so the 63-character and 65-character cookies differ from it
  // only in length and would pass a comparison of the common prefix. The query token counts as a
  // first visit on a GET but does not authorise a POST. Browsers share cookies between ports of
  // one host, which is why the port is part of the cookie's name.
  const Case cases[] = {
      {"the cookie", request("GET", host, {cookie(kToken)}), Guard::Verdict::Allow},
      {"the query", request("GET", host, {}, "token=" + kToken), Guard::Verdict::FirstVisit},
      {"nothing", request("GET", host), Guard::Verdict::Refuse},
      {"a wrong cookie", request("GET", host, {cookie(std::string(64, 'b'))}), Guard::Verdict::Refuse},
      {"a cut cookie", request("GET", host, {cookie(kToken.substr(1))}), Guard::Verdict::Refuse},
      {"a longer cookie", request("GET", host, {cookie(kToken + "a")}), Guard::Verdict::Refuse},
      {"another port's cookie", request("GET", host, {{"cookie", "lumo_web_8124=" + kToken}}), Guard::Verdict::Refuse},
      {"a wrong query", request("GET", host, {}, "token=" + kToken.substr(2)), Guard::Verdict::Refuse},
      {"the query on a change", request("POST", host, {{"content-type", "application/json"}}, "token=" + kToken),
       Guard::Verdict::Refuse},
  };
  for (const Case& c : cases) {
    const auto decision = guard.check(c.request);
    EXPECT_EQ(decision.verdict, c.verdict) << c.what;
    if (c.verdict == Guard::Verdict::Refuse) {
      EXPECT_EQ(decision.refusal.status, 403) << c.what;
    }
  }
}

TEST(Guard, TakesChangesOnlyAsJsonFromThePageItself) {
  const Guard guard(kToken, kPort);
  const std::string host = "127.0.0.1:8123";
  const auto json = std::pair<std::string, std::string>{"content-type", "application/json"};
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    int refused;  // 0: allowed
  };
  const Case cases[] = {
      {"json, no origin", {json}, 0},
      {"json with a charset", {{"content-type", "application/json; charset=utf-8"}}, 0},
      {"its own origin", {json, {"origin", "http://127.0.0.1:8123"}}, 0},
      {"its ::1 origin", {json, {"origin", "http://[::1]:8123"}}, 0},
      {"no type", {}, 415},
      {"a form", {{"content-type", "application/x-www-form-urlencoded"}}, 415},
      {"plain text", {{"content-type", "text/plain"}}, 415},
      {"another site", {json, {"origin", "http://evil.example"}}, 403},
      {"another port", {json, {"origin", "http://127.0.0.1:8124"}}, 403},
      {"https", {json, {"origin", "https://127.0.0.1:8123"}}, 403},
      {"a null origin", {json, {"origin", "null"}}, 403},
  };
  for (const Case& c : cases) {
    auto headers = c.headers;
    headers.push_back(cookie(kToken));
    const auto decision = guard.check(request("POST", host, headers));
    if (c.refused == 0) {
      EXPECT_EQ(decision.verdict, Guard::Verdict::Allow) << c.what;
    } else {
      EXPECT_EQ(decision.verdict, Guard::Verdict::Refuse) << c.what;
      EXPECT_EQ(decision.refusal.status, c.refused) << c.what;
    }
  }
}

TEST(Guard, CookieIsHttpOnlyAndStrict) {
  const Guard guard(kToken, kPort);
  EXPECT_EQ(guard.cookie(), "lumo_web_8123=" + kToken + "; Path=/; HttpOnly; SameSite=Strict");
}

TEST(Token, IsFreshAndLong) {
  const std::string a = new_token();
  const std::string b = new_token();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{64}"))) << a;
  EXPECT_NE(a, b);
  // Unequal lengths are tried in both argument orders, so neither a shorter nor an empty value may
  // match as a prefix.
  EXPECT_TRUE(same_secret(a, a));
  EXPECT_FALSE(same_secret(a, b));
  EXPECT_FALSE(same_secret(a, a.substr(0, 63)));
  EXPECT_FALSE(same_secret(a.substr(0, 63), a));
  EXPECT_FALSE(same_secret("", a));
}

TEST(PageText, EscapesAsTheTerminalDoesAndKeepsLines) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"<script>alert(1)</script>", "<script>alert(1)</script>"},  // markup is harmless as text
      {"\x1b[31mred", "\\x1b[31mred"},
      {"one\ntwo\n", "one\ntwo\n"},
      {"cr\r\nlf", "cr\\x0d\nlf"},
      {"tab\there", "tab\\x09here"},
      {"\u202eevil", "\\u202eevil"},
      {"\xc2\x9b" "c1", "\\u009bc1"},
      {"bad \xff byte", "bad \\xff byte"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "caf\xc3\xa9 \xe6\x97\xa5"},
  };
  for (const Case& c : cases) EXPECT_EQ(page_text(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace lumo::web
