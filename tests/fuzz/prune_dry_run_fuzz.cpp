// The prune dry-run parser on arbitrary bytes: no crash, and every name is a
// non-empty text of the input free of separators.

#include "common/tracked.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  const auto names = lumo::parse_prune_dry_run(text);
  for (const std::string& name : names) {
    FUZZ_REQUIRE(!name.empty());
    FUZZ_REQUIRE(name.find_first_of(": \t\n\v\f\r") == std::string::npos);
    FUZZ_REQUIRE(text.find("worktrees/" + name) != std::string_view::npos);
  }
  return 0;
}
