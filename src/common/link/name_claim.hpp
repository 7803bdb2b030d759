#pragma once

// One name, one home: a running link holds its home's name through its
// entry in the presence bucket. It takes the entry only where no entry is,
// or over the revision it saw (a write that expects that revision), so that
// of two links started at the same moment under one name exactly one gets
// it; it keeps it by writing over its own last revision, and stops once
// another link wrote the entry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/link/link_client.hpp"

namespace lumo {

class NameClaim {
 public:
  // `owner` tells homes apart (presence_owner); each claim is one run of a
  // link, told apart from the home's other runs by a token of its own.
  NameClaim(std::string name, std::string owner);

  // Writes this home's entry (`list_json`, the time `now_ms`). An error when
  // the name is another's: another home's link wrote it within
  // kPresenceStale, or another link wrote it between this one's look and its
  // write, or (once held) another link wrote over this one's entry. A
  // LinkProblem when the entry could not be written (the server refused the
  // bucket, did not answer); the name is then neither taken nor lost.
  Result<std::optional<LinkProblem>> tell(LinkClient& client, std::string_view list_json, std::int64_t now_ms);

  bool held() const { return held_; }
  const std::string& run() const { return run_; }

 private:
  std::string name_;
  std::string owner_;
  std::string run_;
  bool held_ = false;             // this run wrote the entry
  std::optional<std::uint64_t> last_;  // the entry's revision as last seen; none: look again
};

}  // namespace lumo
