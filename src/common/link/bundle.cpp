/*
 * Packs messages into one string and splits it again. Writing appends a text header with both
 * lengths, then the raw bytes; reading trusts the lengths, not the content, so an envelope or body
 * may itself contain line feeds. The entries read are views into the caller's buffer, which must
 * outlive them.
 */
#include "common/link/bundle.hpp"

#include <charconv>

namespace lumo {
namespace {

constexpr std::string_view kNoSender = "-";

// A length as add_bundle_entry writes it: decimal digits, no sign, no
// leading zero.
std::optional<std::size_t> read_length(std::string_view text) {
  // Leading zeros are refused so that each length has one spelling; "0" itself passes.
  if (text.empty() || text.size() > 12 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The next field of `line` up to a space; false when there is none.
bool next_field(std::string_view& line, std::string_view& field) {
  const auto space = line.find(' ');
  // An empty field is refused too, which is why a missing sender needs a placeholder.
  if (space == std::string_view::npos || space == 0) return false;
  field = line.substr(0, space);
  line.remove_prefix(space + 1);
  return true;
}

}  // namespace

std::size_t bundle_entry_size(std::string_view perch_token, std::string_view from_token,
                              std::string_view envelope_line, std::string_view body) {
  // The 5 is three spaces and two line feeds. This must match add_bundle_entry byte for byte.
  return perch_token.size() + (from_token.empty() ? kNoSender.size() : from_token.size()) +
         std::to_string(envelope_line.size()).size() + std::to_string(body.size()).size() + 5 +
         envelope_line.size() + body.size();
}

void add_bundle_entry(std::string& bundle, std::string_view perch_token, std::string_view from_token,
                      std::string_view envelope_line, std::string_view body) {
  bundle.reserve(bundle.size() + bundle_entry_size(perch_token, from_token, envelope_line, body));
  bundle += perch_token;
  bundle += ' ';
  bundle += from_token.empty() ? kNoSender : from_token;
  bundle += ' ';
  bundle += std::to_string(envelope_line.size());
  bundle += ' ';
  bundle += std::to_string(body.size());
  bundle += '\n';
  bundle += envelope_line;
  bundle += body;
  bundle += '\n';
}

std::optional<std::vector<BundleEntry>> read_bundle(std::string_view bundle) {
  std::vector<BundleEntry> entries;
  while (!bundle.empty()) {
    const auto end = bundle.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = bundle.substr(0, end);
    bundle.remove_prefix(end + 1);
    BundleEntry entry;
    std::string_view envelope_size;
    if (!next_field(line, entry.perch_token) || !next_field(line, entry.from_token) ||
        !next_field(line, envelope_size)) {
      return std::nullopt;
    }
    const auto envelope_bytes = read_length(envelope_size);
    // What is left of the line is the last field; a further space in it fails as a non-digit.
    const auto body_bytes = read_length(line);
    // Subtracting after the first check cannot wrap, and the strict comparison leaves room for the
    // closing line feed. With "hibye\n" left and lengths 2 and 3, 3 < 6 - 2 holds and byte 5 is
    // the line feed.
    if (!envelope_bytes || !body_bytes || *envelope_bytes > bundle.size() ||
        *body_bytes >= bundle.size() - *envelope_bytes || bundle[*envelope_bytes + *body_bytes] != '\n') {
      return std::nullopt;
    }
    if (entry.from_token == kNoSender) entry.from_token = {};
    entry.envelope_line = bundle.substr(0, *envelope_bytes);
    entry.body = bundle.substr(*envelope_bytes, *body_bytes);
    bundle.remove_prefix(*envelope_bytes + *body_bytes + 1);
    entries.push_back(entry);
  }
  // Empty input is no bundle, and one bad entry above discards those already read.
  if (entries.empty()) return std::nullopt;
  return entries;
}

}  // namespace lumo
