#pragma once

// Who may use the page: a request must name, in its Host header, a loopback
// address the server listens on (so a page of another site that a rebinding
// name points here is refused), and carry the server's secret token, in the
// query of the first visit or in the cookie that visit sets. Requests that
// change anything must also come from the page itself: a JSON body, and an
// Origin, when the browser sends one, of the page's own address.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/web/http.hpp"

namespace lumo::web {

class Guard {
 public:
  // `token`: the secret; `port`: where the server listens (the Host header
  // names it as 127.0.0.1:PORT, [::1]:PORT or localhost:PORT).
  Guard(std::string token, std::uint16_t port);

  const std::string& token() const { return token_; }
  // The cookie's name, with the port in it: a browser sends a host's cookies
  // to every port of that host.
  const std::string& cookie_name() const { return cookie_name_; }

  // The Set-Cookie value that lets the browser in from now on: HttpOnly,
  // SameSite=Strict, for the whole server.
  std::string cookie() const;

  enum class Verdict {
    Allow,      // token in the cookie
    FirstVisit, // token in the query: set the cookie, send the browser on without it
    Refuse,
  };
  struct Decision {
    Verdict verdict = Verdict::Refuse;
    Refusal refusal;  // for Refuse
  };
  Decision check(const Request& request) const;

 private:
  std::string token_;
  std::string cookie_name_;
  std::vector<std::string> hosts_;
};

// A fresh secret: 256 bits from the system's random source, in hexadecimal.
std::string new_token();

// Equal texts, compared in a time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

// A text from the home as the page shows it: every line escaped as the
// terminal escapes it (control characters, bidirectional marks and bytes
// that are not UTF-8 written as visible escapes), the line feeds between
// lines kept.
std::string page_text(std::string_view text);

}  // namespace lumo::web
