// The porcelain worktree listing parser on arbitrary bytes: no crash, every
// entry's path and branch are texts of the listing, and branch names parse
// into an agent or project only with a non-empty name.

#include "common/tracked.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  std::size_t records = 0;
  for (std::size_t at = text.find("worktree "); at != std::string_view::npos;
       at = text.find("worktree ", at + 1)) {
    ++records;
  }
  const auto entries = lumo::parse_worktree_list(text);
  FUZZ_REQUIRE(entries.size() <= records);
  for (const lumo::WorktreeEntry& entry : entries) {
    FUZZ_REQUIRE(text.find(entry.path) != std::string_view::npos);
    if (!entry.branch) continue;
    FUZZ_REQUIRE(text.find(*entry.branch) != std::string_view::npos);
    if (const auto parsed = lumo::parse_worktree_branch(*entry.branch)) {
      FUZZ_REQUIRE(!parsed->second.empty());
      FUZZ_REQUIRE(entry.branch->ends_with(parsed->second));
    }
  }
  return 0;
}
