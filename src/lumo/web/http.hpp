#pragma once

// The little of HTTP/1.1 that the page of `lumo web` needs: one request per
// connection, read within bounds (a head of at most kMaxHeadBytes in at most
// kMaxHeaders lines, a body of at most kMaxBodyBytes announced by
// Content-Length), and responses that close the connection after them.
// Anything outside that (chunked bodies, a target that is not a path, a
// header given twice where it must be given once) is refused with a status,
// never guessed at.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lumo::web {

inline constexpr std::size_t kMaxHeadBytes = 8192;
inline constexpr std::size_t kMaxHeaders = 64;
inline constexpr std::size_t kMaxBodyBytes = 256u << 10;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the target up to '?', as sent (not decoded)
  std::string query;   // after '?', as sent; empty without one
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, values trimmed
  std::size_t content_length = 0;
  std::string body;

  // The value of a header (the name in lower case); none when absent.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Why a request is refused before it is looked at: the status and a sentence.
struct Refusal {
  int status = 400;
  std::string reason;
};

// The head is not complete yet: read more (unless the buffer already holds
// kMaxHeadBytes, which parse_head refuses itself).
struct NeedMore {};

// The request's head, parsed; `head_size` bytes of the buffer were the head.
struct Head {
  Request request;
  std::size_t head_size = 0;
};

// Parses the head at the start of `buffer` (line ends CRLF or LF).
std::variant<NeedMore, Refusal, Head> parse_head(std::string_view buffer);

// The value of `name` in a query ("a=1&b=x%20y"), percent-decoded ('+' is a
// space); none when absent or when its escapes are malformed.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

// The value of the cookie `name` in a Cookie header; none when absent.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name);

// `text` with %XX escapes decoded, '+' as a space when `plus_is_space`; none
// for a malformed escape.
std::optional<std::string> percent_decoded(std::string_view text, bool plus_is_space);

struct Response {
  int status = 200;
  std::string type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beside the standard ones
};

// The response as bytes: status line, the standard headers (type, length,
// no caching, no sniffing, the content policy, close) and the body.
std::string response_bytes(const Response& response);

// The head that opens a stream of server-sent events.
std::string event_stream_head();

// One server-sent event of the kind `name` whose data is `data` (JSON text
// without line breaks; each line of it becomes a data line all the same).
std::string server_event(std::string_view name, std::string_view data);

// A plain response with the status's sentence as its body.
Response plain(int status, std::string text);

}  // namespace lumo::web
