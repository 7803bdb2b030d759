#pragma once

// A bundle: the mail one home sends to one other home, several messages in
// one message of the server. Each entry names its perch and its sending
// perch by their subject tokens and carries the message's envelope line and
// body, each with its length:
//
//   <perch token> <sending perch token, or -> <envelope bytes> <body bytes>\n<envelope line><body>\n
//
// A bundle goes on the subject lumo.<to home>.~bundle.<from home>.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumo {

inline constexpr std::string_view kBundleToken = "~bundle";
// A bundle holds at most this many entries, and grows past kBundleBytes
// only with its first entry (a message sent alone is a bundle of one).
inline constexpr std::size_t kBundleEntries = 4096;
inline constexpr std::size_t kBundleBytes = 512 * 1024;
struct BundleLimits {
  std::size_t entries = kBundleEntries;
  std::size_t bytes = kBundleBytes;
};

struct BundleEntry {
  std::string_view perch_token;
  std::string_view from_token;  // empty: no sending perch
  std::string_view envelope_line;
  std::string_view body;
};

// Appends one entry to `bundle`.
void add_bundle_entry(std::string& bundle, std::string_view perch_token, std::string_view from_token,
                      std::string_view envelope_line, std::string_view body);
// How many bytes add_bundle_entry adds for these.
std::size_t bundle_entry_size(std::string_view perch_token, std::string_view from_token,
                              std::string_view envelope_line, std::string_view body);
// The entries of a bundle, within `bundle`; none when it is not one.
std::optional<std::vector<BundleEntry>> read_bundle(std::string_view bundle);

}  // namespace lumo
