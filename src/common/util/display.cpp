#include "common/util/display.hpp"

#include <cstdio>

#include "common/util/utf8.hpp"

namespace lumo {
namespace {

bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

std::string hex_escape(const char* format, unsigned value) {
  char text[12];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

std::string escape_for_terminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto c = utf8::first_code_point(text);
    if (!c) {
      out += hex_escape("\\x%02x", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    const char32_t v = c->value;
    if (v < 0x20 || v == 0x7F) {
      out += hex_escape("\\x%02x", static_cast<unsigned>(v));
    } else if ((v >= 0x80 && v <= 0x9F) || is_bidi_control(v)) {
      out += hex_escape("\\u%04x", static_cast<unsigned>(v));
    } else {
      out.append(text.substr(0, c->length));
    }
    text.remove_prefix(c->length);
  }
  return out;
}

}  // namespace lumo
