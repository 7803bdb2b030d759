// The sync settings reader on arbitrary bytes: no crash, and settings are only
// ever read out of a JSON object that has a `sync` object.

#include "common/sync_settings.hpp"
#include "common/util/json.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  const auto settings = lumo::parse_sync_settings(text);
  if (!settings) return 0;
  const auto value = lumo::json::parse(text);
  FUZZ_REQUIRE(value && value->is_object());
  const auto sync = value->find("sync");
  FUZZ_REQUIRE(sync != value->end() && sync->is_object());
  FUZZ_REQUIRE(lumo::parse_sync_state(lumo::sync_state_text(settings->state)) == settings->state);
  if (const auto url = sync->find("remote_url"); url != sync->end() && url->is_string()) {
    FUZZ_REQUIRE(settings->remote_url == url->get<std::string>());
  }
  return 0;
}
