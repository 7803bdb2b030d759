/*
 * Builds one string from a span of words, either with a fixed separator or as a sentence list; an
 * empty span gives an empty string.
 */
#include "common/util/words.hpp"

namespace lumo::words {
namespace {

template <class Word>
std::string join_all(std::span<const Word> words, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += separator;
    text += words[i];
  }
  return text;
}

template <class Word>
std::string list_all(std::span<const Word> words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // With three words, i = 1 takes the comma and i = 2, the last, takes " and "; with two, i = 1
    // is already the last.
    if (i > 0) text += i + 1 == words.size() ? " and " : ", ";
    text += words[i];
  }
  return text;
}

}  // namespace

std::string joined(std::span<const std::string> words, std::string_view separator) {
  return join_all(words, separator);
}

std::string joined(std::span<const std::string_view> words, std::string_view separator) {
  return join_all(words, separator);
}

std::string listed(std::span<const std::string> words) { return list_all(words); }

std::string listed(std::span<const std::string_view> words) { return list_all(words); }

}  // namespace lumo::words
