/*
 * Decides whether a request may reach the page, and makes the secret that lets it in. A check goes
 * from the Host to the demands on changing requests and then to the token, in the cookie before
 * the query; a failed demand ends it with the status and sentence to send back.
 */
#include "lumo/web/guard.hpp"

#include <algorithm>

#include "common/envelope.hpp"
#include "common/util/display.hpp"

namespace lumo::web {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

}  // namespace

Guard::Guard(std::string token, std::uint16_t port)
    : token_(std::move(token)), cookie_name_("lumo_web_" + std::to_string(port)) {
  const std::string p = std::to_string(port);
  hosts_ = {"127.0.0.1:" + p, "[::1]:" + p, "localhost:" + p};
}

std::string Guard::cookie() const {
  return cookie_name_ + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict";
}

Guard::Decision Guard::check(const Request& request) const {
  const auto host = request.header("host");
  if (!host) return {Verdict::Refuse, {400, "the request names no Host"}};
  const std::string named = lower_ascii(*host);
  // The whole value is compared, port included, so a Host without its port is refused.
  if (std::ranges::find(hosts_, named) == hosts_.end()) {
    return {Verdict::Refuse, {421, "this server answers only at its own loopback address"}};
  }
  const bool changes = request.method != "GET" && request.method != "HEAD";
  if (changes) {
    if (const auto origin = request.header("origin")) {
      const std::string from = lower_ascii(*origin);
      if (!from.starts_with("http://") || std::ranges::find(hosts_, from.substr(7)) == hosts_.end()) {
        return {Verdict::Refuse, {403, "the request comes from another site"}};
      }
    }
    const auto type = request.header("content-type");
    if (!type || !lower_ascii(*type).starts_with("application/json")) {
      return {Verdict::Refuse, {415, "the page sends JSON"}};
    }
  }
  if (const auto cookies = request.header("cookie")) {
    if (const auto given = cookie_value(*cookies, cookie_name_); given && same_secret(*given, token_)) {
      return {Verdict::Allow, {}};
    }
  }
  // A token in the query counts only for GET and HEAD; a changing request must bring the cookie.
  if (!changes) {
    if (const auto given = query_value(request.query, "token"); given && same_secret(*given, token_)) {
      return {Verdict::FirstVisit, {}};
    }
  }
  return {Verdict::Refuse, {403, "open the address lumo web printed: it holds the token"}};
}

std::string new_token() { return new_message_id() + new_message_id(); }

bool same_secret(std::string_view a, std::string_view b) {
  // Unequal lengths start at 1, and since differences are only ever added, no later byte can bring
  // the result back to equal.
  unsigned char differ = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    differ |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return differ == 0;
}

std::string page_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Line feeds are split off before escaping so that they survive it, one at the very end
  // included.
  for (;;) {
    const std::size_t lf = text.find('\n');
    out += escape_for_terminal(text.substr(0, lf));
    if (lf == std::string_view::npos) return out;
    out += '\n';
    text.remove_prefix(lf + 1);
  }
}

}  // namespace lumo::web
