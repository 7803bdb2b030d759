// The tracked agent history reader on arbitrary bytes: no crash, and an
// accepted record carries the texts that stand in the document.

#include "common/history.hpp"
#include "common/util/json.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  const auto info = lumo::parse_tracked_agent_info(text);
  if (!info) return 0;
  const auto value = lumo::json::parse(text);
  FUZZ_REQUIRE(value && value->is_object());
  FUZZ_REQUIRE(value->value("agent_id", std::string("\x01")) == info->agent_id);
  FUZZ_REQUIRE(value->value("last_machine_name", std::string("\x01")) == info->last_machine_name);
  const auto machines = value->find("machine_history");
  const std::size_t machine_count = machines == value->end() || machines->is_null() ? 0 : machines->size();
  FUZZ_REQUIRE(machine_count == info->machine_history.size());
  return 0;
}
