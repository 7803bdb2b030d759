/*
 * Turns the bytes of an HTTP connection into a checked request and builds the bytes sent back. The
 * head parser works on the whole buffer read so far: it asks for more, refuses with a status and a
 * reason, or yields the head and its size, after which the body begins. The query stays encoded
 * there and is decoded by the lookup functions. Nothing here touches a socket or keeps state
 * between calls, so the caller holds the buffer and passes it again once it has grown.
 */
#include "lumo/web/http.hpp"

#include <algorithm>
#include <charconv>

namespace lumo::web {
namespace {

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A header value may hold visible characters, spaces and tabs, and bytes
// from 0x80 up; no other control character.
bool is_field_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    // Without the cast, bytes from 0x80 up are negative where char is signed and would fail the
    // test against 0x20.
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
  });
}

// A path of the form the page uses: '/' then visible ASCII.
bool is_origin_form(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  // Bytes from 0x80 up fail here whether char is signed or not.
  return std::ranges::all_of(target, [](char c) { return c > 0x20 && c < 0x7f && c != '#'; });
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view status_text(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// Scripts and styles only from the page's own address, nothing inline,
// nothing framed, no form posting elsewhere.
constexpr std::string_view kContentPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace

// Names compare exactly, so ask in lower case: the parser stores them that way. For a repeated
// header the first value wins. The view points into this request and must not outlive it.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

std::variant<NeedMore, Refusal, Head> parse_head(std::string_view buffer) {
  // The end of the head is sought only within the size limit, so a head that ends later is refused
  // however much was read.
  const std::string_view window = buffer.substr(0, kMaxHeadBytes);
  std::size_t end = window.find("\r\n\r\n");
  std::size_t head_size = end == std::string_view::npos ? 0 : end + 4;
  // Bare line feeds may end the head too, and whichever end comes first counts. "GET / HTTP/1.1"
  // followed by two line feeds gives end 14 and head_size 16.
  if (const std::size_t bare = window.find("\n\n"); bare != std::string_view::npos &&
                                                     (end == std::string_view::npos || bare + 2 < head_size)) {
    end = bare;
    head_size = bare + 2;
  }
  if (end == std::string_view::npos) {
    if (buffer.size() >= kMaxHeadBytes) return Refusal{431, "the request's head is larger than 8 KiB"};
    return NeedMore{};
  }
  std::vector<std::string_view> lines;
  std::string_view rest = window.substr(0, end);
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  }
  // Happens when the buffer opens with the end mark itself, so that end is 0.
  if (lines.empty()) return Refusal{400, "the request has no request line"};
  if (lines.size() - 1 > kMaxHeaders) return Refusal{431, "the request has more than 64 header lines"};

  Head head;
  head.head_size = head_size;
  Request& request = head.request;
  const std::string_view line = lines.front();
  const std::size_t first = line.find(' ');
  // Searching on after a miss would wrap npos + 1 to 0 and start again at the front.
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  // Exactly two spaces are allowed: a doubled space makes a third and is refused.
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    return Refusal{400, "the request line is not METHOD TARGET VERSION"};
  }
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (method.empty() || !std::ranges::all_of(method, is_token_char)) return Refusal{400, "the method is malformed"};
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return Refusal{400, "only HTTP/1.0 and 1.1 are spoken"};
  if (!is_origin_form(target)) return Refusal{400, "the target must be a path"};
  request.method = std::string(method);
  const std::size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));

  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view field = lines[i];
    // An empty line can still turn up inside the head, since a bare line feed followed by CR LF
    // matches neither end mark.
    if (field.empty()) return Refusal{400, "a header line is empty"};
    if (field.front() == ' ' || field.front() == '\t') return Refusal{400, "folded header lines are not accepted"};
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return Refusal{400, "a header line has no name"};
    const std::string_view name = field.substr(0, colon);
    if (!std::ranges::all_of(name, is_token_char)) return Refusal{400, "a header name is malformed"};
    const std::string_view value = trimmed(field.substr(colon + 1));
    if (!is_field_value(value)) return Refusal{400, "a header value holds a control character"};
    std::string key(name);
    std::ranges::transform(key, key.begin(), lower);
    // A second copy of one of these is refused, so there is no question which value counts; other
    // names may repeat.
    const bool once = key == "host" || key == "content-length" || key == "cookie" || key == "origin" ||
                      key == "content-type";
    if (once && request.header(key)) return Refusal{400, "the header " + key + " is given twice"};
    request.headers.emplace_back(std::move(key), std::string(value));
  }
  // The body's length is taken from Content-Length alone, so a body framed any other way cannot be
  // read.
  if (request.header("transfer-encoding")) return Refusal{501, "bodies sent in chunks are not accepted"};
  if (const auto length = request.header("content-length")) {
    std::size_t value = 0;
    const auto [ptr, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    // The whole value must be a number that fits: 12x stops before its end, -1 is not accepted for
    // an unsigned type, and an overflow sets ec.
    if (length->empty() || ec != std::errc() || ptr != length->data() + length->size()) {
      return Refusal{400, "Content-Length is not a number"};
    }
    if (value > kMaxBodyBytes) return Refusal{413, "the body is larger than 256 KiB"};
    request.content_length = value;
  }
  return head;
}

std::optional<std::string> percent_decoded(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie within the text: %4 at the end fails, while %41 gives 4 * 16 + 1 =
      // 65, the letter A.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The first pair whose decoded name matches decides: if its value is malformed the result is
// empty, even when a later pair has the same name. A pair with a malformed name is passed over.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    const auto key = percent_decoded(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    // A name without = counts as present, with an empty value.
    return percent_decoded(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const std::size_t semi = header.find(';');
    const std::string_view pair = trimmed(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
    // Only the first = splits the pair, so the value may hold more of them; it is returned without
    // decoding.
    return std::string(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// Type and length are written here from the response's own fields, so its extra headers should not
// name them again. The length is the body's size in bytes.
std::string response_bytes(const Response& response) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(status_text(response.status)) +
                    "\r\nContent-Type: " + response.type + "\r\nContent-Length: " +
                    std::to_string(response.body.size()) +
                    "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                    "Referrer-Policy: no-referrer\r\nContent-Security-Policy: " +
                    std::string(kContentPolicy) + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out += response.body;
  return out;
}

std::string event_stream_head() {
  // No Content-Length is given because the stream's size is not known beforehand; closing the
  // connection ends it.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
         "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
}

std::string server_event(std::string_view name, std::string_view data) {
  std::string out = "event: " + std::string(name) + "\n";
  while (true) {
    const std::size_t lf = data.find('\n');
    // A line feed ends a field, so each line of the data needs its own: "a" and "b" on two lines
    // become "data: a" and "data: b". The blank line added after the loop completes the event.
    out += "data: " + std::string(data.substr(0, lf)) + "\n";
    if (lf == std::string_view::npos) break;
    data.remove_prefix(lf + 1);
  }
  return out + "\n";
}

// The added line feed becomes part of the body and so counts in its Content-Length.
Response plain(int status, std::string text) { return Response{status, "text/plain; charset=utf-8", text + "\n", {}}; }

}  // namespace lumo::web
