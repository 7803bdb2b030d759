// The wrapper pid-file parser and the lenient pid reader on arbitrary bytes:
// no crash; a parsed pid is written in the file in decimal and reads back the
// same from its canonical form.

#include <string>

#include "common/perch.hpp"
#include "fuzz_check.hpp"
#include "lumo/doctor/checks_environment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  (void)lumo::lenient_pid_member(text, "pid");
  const auto pid = lumo::parse_pid_file(text);
  if (!pid) return 0;
  const std::string decimal = std::to_string(*pid);
  FUZZ_REQUIRE(text.find(decimal) != std::string_view::npos);
  FUZZ_REQUIRE(text.find_first_of("-.eExX") == std::string_view::npos);
  FUZZ_REQUIRE(lumo::parse_pid_file(" " + decimal + "\n") == pid);
  return 0;
}
