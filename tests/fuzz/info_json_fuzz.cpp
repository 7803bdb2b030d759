// The perch record readers on arbitrary bytes: the strict reader and the
// lenient pid reader must not crash, and a record the strict reader accepts
// must give the lenient reader the same pids.

#include <cstdint>
#include <variant>

#include "common/perch.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  const auto info = lumo::parse_info_json(text);
  const auto pid = lumo::lenient_pid_member(text, "pid");
  const auto parent_pid = lumo::lenient_pid_member(text, "parent_pid");
  if (!info) return 0;
  if (const auto* number = std::get_if<std::uint32_t>(&info->pid)) {
    FUZZ_REQUIRE(pid == *number);
  } else {
    FUZZ_REQUIRE(!pid);
  }
  FUZZ_REQUIRE(parent_pid == info->parent_pid);
  FUZZ_REQUIRE(lumo::parse_perch_state(lumo::perch_state_word(info->state)) == info->state);
  return 0;
}
