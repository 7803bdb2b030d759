/*
 * Converts text between UTF-8 and UTF-16 and fetches the system's error texts. Towards UTF-16, one
 * valid sequence at a time is taken off the front, decoded to a code point and written as one or
 * two units; the other way, surrogate pairs are joined and written as one to four bytes. Invalid
 * input is never an error: it gets a form of its own and the conversion goes on.
 */
#include <windows.h>

#include <cstdint>

#include "common/platform/wide_windows.hpp"

#include "common/text/utf8.hpp"

namespace lumo::platform {
namespace {

bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Does not refuse surrogates, which from_wide() relies on: 0xD800 becomes ED A0 80. An ordinary
// case is 0x20AC, which becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void append_utf16(std::wstring& out, std::uint32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<wchar_t>(cp);
    return;
  }
  // For 0x1F600 this leaves 0xF600; its upper bits 0x3D and lower ten bits 0x200 give the pair
  // D83D DE00.
  cp -= 0x10000;
  out += static_cast<wchar_t>(0xD800 | (cp >> 10));
  out += static_cast<wchar_t>(0xDC00 | (cp & 0x3FF));
}

// The code point of a valid sequence of `length` bytes at the start of `text`.
std::uint32_t decode(std::string_view text, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])); };
  if (length == 1) return byte(0);
  // The mask removes the lead byte's length marker. For E2 82 AC it is 0xFF >> 4 = 0x0F, and cp
  // goes 0x2, 0x82, 0x20AC.
  std::uint32_t cp = byte(0) & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (byte(i) & 0x3F);
  return cp;
}

// Length of the valid UTF-8 sequence at the start of `text`, or 0.
std::size_t valid_prefix(std::string_view text) {
  // No valid sequence is the start of a longer one, so the first length that fits is the right
  // one.
  for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    if (utf8::is_valid(text.substr(0, length))) return length;
  }
  return 0;
}

}  // namespace

std::wstring to_wide(std::string_view utf8) {
  std::wstring out;
  // Enough for any input: no UTF-8 sequence yields more units than it has bytes.
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    const std::size_t length = valid_prefix(utf8);
    if (length == 0) {
      // The byte 0xFF becomes the unit DCFF. Only one byte is skipped, so a valid sequence right
      // after it is still found. from_wide() does not turn DCFF back into 0xFF but into ED B3 BF.
      out += static_cast<wchar_t>(0xDC00 | static_cast<unsigned char>(utf8[0]));
      utf8.remove_prefix(1);
      continue;
    }
    append_utf16(out, decode(utf8, length));
    utf8.remove_prefix(length);
  }
  return out;
}

std::string from_wide(std::wstring_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const auto unit = static_cast<std::uint32_t>(utf16[i]);
    // The bounds test comes before the next unit is read, so a high surrogate at the very end
    // counts as unpaired.
    if (is_high_surrogate(unit) && i + 1 < utf16.size() &&
        is_low_surrogate(static_cast<std::uint32_t>(utf16[i + 1]))) {
      // Moving i here uses up the low half as well. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
      // = 0x1F600.
      const auto low = static_cast<std::uint32_t>(utf16[++i]);
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    } else {
      append_utf8(out, unit);  // an unpaired surrogate stays visible as invalid UTF-8
    }
  }
  return out;
}

std::string system_message(unsigned long code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through this
  // argument, hence the cast and the LocalFree. IGNORE_INSERTS leaves placeholders such as %1 in
  // place, as there are no arguments for them.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (length == 0 || text == nullptr) return "error " + std::to_string(code);
  std::string message = from_wide(std::wstring_view(text, length));
  ::LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

}  // namespace lumo::platform
