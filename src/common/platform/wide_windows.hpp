#pragma once

// Conversions between the UTF-8 text used everywhere above the platform layer
// and the UTF-16 text of the Windows API. Neither loses the fact that a text
// was not valid Unicode: an unpaired surrogate becomes its three-byte form
// (never valid UTF-8), and a byte that starts no valid UTF-8 sequence becomes
// an unpaired low surrogate (never valid UTF-16).

#include <string>
#include <string_view>

namespace lumo::platform {

std::wstring to_wide(std::string_view utf8);
std::string from_wide(std::wstring_view utf16);

// The system's description of an error code, in UTF-8, without a final line break.
std::string system_message(unsigned long code);

}  // namespace lumo::platform
