/*
 * Names a home's mail stream and looks up headers of an arrived message by an exact,
 * case-sensitive scan, where the first of several equal keys wins.
 */
#include "common/link/link_client.hpp"

#include <algorithm>

namespace lumo {

std::string home_stream(std::string_view home) { return std::string(kHomeStreamPrefix) + std::string(home); }

std::string ArrivedMessage::header(std::string_view key) const {
  const auto found = std::ranges::find(headers, key, &std::pair<std::string, std::string>::first);
  return found == headers.end() ? std::string() : found->second;
}

bool ArrivedMessage::has_header(std::string_view key) const {
  return std::ranges::find(headers, key, &std::pair<std::string, std::string>::first) != headers.end();
}

}  // namespace lumo
