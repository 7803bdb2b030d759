#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumo::utf8 {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid(std::string_view text);

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes it takes
};

// The well-formed code point at the start of `text`; none when `text` is
// empty or starts with an ill-formed sequence.
std::optional<CodePoint> first_code_point(std::string_view text);

// `bytes` as UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// `text` without the leading and trailing code points that have the Unicode
// White_Space property. Expects valid UTF-8; stray bytes are kept as they are.
std::string_view trim_unicode_whitespace(std::string_view text);

// `text` with every code point of the Basic Multilingual Plane replaced by
// its simple uppercase mapping (Unicode's UnicodeData.txt, the table in
// case_table.inc): the fold by which the case-insensitive file systems of
// Windows compare names, one 16-bit unit at a time, so that nothing beyond
// the BMP folds. Two texts name one file there exactly when their folds are
// equal. Ill-formed bytes are kept as they are.
std::string fold_case(std::string_view text);

// `text` without leading and trailing ASCII whitespace (space, \t, \n, \v, \f, \r).
std::string_view trim_ascii_whitespace(std::string_view text);

}  // namespace lumo::utf8
