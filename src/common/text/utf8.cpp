/*
 * Checks, decodes, repairs, trims and case-folds UTF-8 held in byte strings. Apart from the ASCII
 * trim, the public functions step through their text one sequence at a time: shape_of classifies
 * the lead byte, matching_prefix tests the bytes after it, and valid_sequence_length turns both
 * into a length, with 0 for ill-formed. code_point relies on that length and checks nothing
 * itself. Each caller reacts to 0 in its own way: is_valid fails, first_code_point gives none,
 * decode_lossy substitutes, fold_case copies one byte and the Unicode trim stops. No state is kept
 * between calls.
 */
#include "common/text/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

namespace lumo::utf8 {
namespace {

constexpr std::pair<char16_t, char16_t> kUppercase[] = {
#include "common/text/case_table.inc"
};
// The binary search in simple_uppercase needs ascending keys; an unsorted table would miss
// mappings silently, so it stops the build instead.
static_assert(std::ranges::is_sorted(kUppercase, {}, &std::pair<char16_t, char16_t>::first));

char32_t simple_uppercase(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
  // The table's keys are 16 bits wide. Without this return the cast below would cut U+10061 down
  // to U+0061 and look up the wrong character.
  if (c > 0xFFFF) return c;
  const auto it = std::ranges::lower_bound(kUppercase, static_cast<char16_t>(c), {},
                                           &std::pair<char16_t, char16_t>::first);
  // lower_bound gives the first key not below `c`, which may be a larger key or the end, so both
  // tests are needed before the entry is used.
  return it != std::end(kUppercase) && it->first == c ? it->second : c;
}

// Expects a code point that UTF-8 can encode, as code_point gives for a well-formed sequence.
// U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// What a lead byte promises: the sequence length and the range of its second byte.
struct Shape {
  std::size_t length = 0;  // 0: the byte cannot start a sequence
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

// The narrowed second-byte ranges reject what the bit pattern alone would let through. E0 9F BF
// would decode to U+07FF, which fits in two bytes, and ED A0 80 to the surrogate U+D800; F0 and F4
// are bounded to stay within U+10000 to U+10FFFF. C0 and C1 could only begin overlong forms, so
// they get length 0.
Shape shape_of(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {};
}

// Number of leading bytes of `s` that agree with a well-formed sequence (at least 1).
// Equals the sequence length exactly when the sequence is complete and well-formed.
std::size_t matching_prefix(std::string_view s, const Shape& shape) {
  if (shape.length <= 1) return 1;
  std::size_t n = 1;
  while (n < shape.length && n < s.size()) {
    const auto b = static_cast<unsigned char>(s[n]);
    // Only the second byte's range depends on the lead; later ones may be any continuation byte.
    const bool ok = n == 1 ? (b >= shape.low && b <= shape.high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
    ++n;
  }
  return n;
}

// Length of the well-formed sequence at the start of `s`, or 0 when it is ill-formed.
std::size_t valid_sequence_length(std::string_view s) {
  // Reads the first byte unchecked, so `s` must not be empty; callers test that first.
  const Shape shape = shape_of(static_cast<unsigned char>(s[0]));
  if (shape.length == 0) return 0;
  return matching_prefix(s, shape) == shape.length ? shape.length : 0;
}

// Decodes the well-formed code point at the start of `s`; `length` is its byte count.
char32_t code_point(std::string_view s, std::size_t length) {
  const auto b = [&](std::size_t i) {
    // Plain char may be signed, and widening E2 directly would then fill the upper bits with ones.
    return static_cast<char32_t>(static_cast<unsigned char>(s[i]));
  };
  switch (length) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Byte length of the well-formed code point that ends `s`, if there is one.
std::optional<std::size_t> last_sequence_length(std::string_view s) {
  // Lead and continuation bytes never overlap, so at most one length can match. For a tail of E3
  // 80 80, lengths 1 and 2 begin with a continuation byte and fail, and 3 succeeds.
  for (std::size_t length = 1; length <= 4 && length <= s.size(); ++length) {
    if (valid_sequence_length(s.substr(s.size() - length)) == length) return length;
  }
  return std::nullopt;
}

}  // namespace

bool is_valid(std::string_view text) {
  while (!text.empty()) {
    // Runs of ASCII, the most of most text, eight bytes at a time.
    while (text.size() >= 8) {
      std::uint64_t eight;
      // Copied rather than read through a cast pointer, since the text may start at an unaligned
      // address.
      std::memcpy(&eight, text.data(), sizeof eight);
      // A set top bit in any of the eight bytes means non-ASCII. The mask is the same for each
      // byte, so byte order does not matter.
      if ((eight & 0x8080808080808080ULL) != 0) break;
      text.remove_prefix(8);
    }
    if (text.empty()) break;
    if (static_cast<unsigned char>(text[0]) < 0x80) {
      text.remove_prefix(1);
      continue;
    }
    const std::size_t length = valid_sequence_length(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::optional<CodePoint> first_code_point(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::size_t length = valid_sequence_length(text);
  if (length == 0) return std::nullopt;
  return CodePoint{code_point(text, length), length};
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t length = valid_sequence_length(bytes);
    if (length != 0) {
      out.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
      continue;
    }
    // One U+FFFD for the longest prefix that could have begun a valid sequence.
    out += "\xEF\xBF\xBD";
    // E2 82 41 yields one U+FFFD for E2 82 and keeps the 41. In ED A0 80 the second byte is
    // already out of range, so each of the three bytes gets its own.
    const Shape shape = shape_of(static_cast<unsigned char>(bytes[0]));
    bytes.remove_prefix(shape.length == 0 ? 1 : matching_prefix(bytes, shape));
  }
  return out;
}

std::string fold_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = valid_sequence_length(text);
    if (length == 0) {
      out.push_back(text[0]);
      text.remove_prefix(1);
      continue;
    }
    append_utf8(out, simple_uppercase(code_point(text, length)));
    text.remove_prefix(length);
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = valid_sequence_length(text);
    if (length == 0 || !is_white_space(code_point(text, length))) break;
    text.remove_prefix(length);
  }
  // The end is trimmed even when the first loop stopped at an ill-formed byte.
  while (!text.empty()) {
    const auto length = last_sequence_length(text);
    if (!length) break;
    if (!is_white_space(code_point(text.substr(text.size() - *length), *length))) break;
    text.remove_suffix(*length);
  }
  return text;
}

std::string_view trim_ascii_whitespace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  // Text of whitespace alone must leave here: substr at npos would throw.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace lumo::utf8
