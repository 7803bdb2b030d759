#pragma once

// Joining words into text for people and for command lines.

#include <span>
#include <string>
#include <string_view>

namespace lumo::words {

// The words with `separator` between each two.
std::string joined(std::span<const std::string> words, std::string_view separator = " ");
std::string joined(std::span<const std::string_view> words, std::string_view separator = " ");

// The words as a sentence lists them: "a", "a and b", "a, b and c".
std::string listed(std::span<const std::string> words);
std::string listed(std::span<const std::string_view> words);

}  // namespace lumo::words
