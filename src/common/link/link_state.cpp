/*
 * Stores a running link's report about itself as one JSON file and judges from it how the link
 * stands. Reading is all or nothing: a missing, damaged or incomplete file gives no state, which
 * link_running counts as stopped.
 */
#include "common/link/link_state.hpp"

#include "common/link/link_settings.hpp"
#include "common/platform/process.hpp"
#include "common/util/json.hpp"

namespace lumo {

fs::Path link_state_path(const Home& home) { return link_dir(home) / "running.json"; }

Result<void> write_link_state(const Home& home, const LinkState& state) {
  const json::Value value{{"pid", state.pid},
                          {"updated_ms", state.updated_ms},
                          {"progress_ms", state.progress_ms},
                          {"server", state.server},
                          {"problem", state.problem}};
  // Only a hint for the doctor: no wait for the disk.
  return fs::replace_file(link_state_path(home), value.dump(-1, ' ', false, json::Value::error_handler_t::replace),
                          {.regular_only = true, .owner_only_when_new = true, .flush = false});
}

// A failure is ignored: a file left behind soon grows stale and then reads as stopped.
void remove_link_state(const Home& home) { (void)fs::remove_file(link_state_path(home)); }

std::optional<LinkState> read_link_state(const Home& home) {
  auto text = fs::read_regular_file(link_state_path(home), 64 * 1024);
  if (!text) return std::nullopt;
  auto document = json::parse(*text);
  if (!document || !document->is_object()) return std::nullopt;
  const auto pid = document->find("pid");
  const auto updated = document->find("updated_ms");
  const auto progress = document->find("progress_ms");
  const auto server = document->find("server");
  const auto problem = document->find("problem");
  // Each type is tested before its get, which would throw on a wrong one.
  if (pid == document->end() || !pid->is_number_unsigned() || updated == document->end() ||
      !updated->is_number_integer() || progress == document->end() || !progress->is_number_integer() ||
      server == document->end() || !server->is_string() || problem == document->end() || !problem->is_string()) {
    return std::nullopt;
  }
  const auto pid_value = pid->get<std::uint64_t>();
  // Tested before the cast to 32 bits, which would turn 4294967297 into process 1.
  if (pid_value == 0 || pid_value > 0xffffffffu) return std::nullopt;
  return LinkState{static_cast<std::uint32_t>(pid_value), updated->get<std::int64_t>(), progress->get<std::int64_t>(),
                   server->get<std::string>(), problem->get<std::string>()};
}

LinkRunning link_running(const std::optional<LinkState>& state, std::int64_t now_ms) {
  const std::int64_t stale_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kLinkStateStale).count();
  // Age counts even when the process lives, since its id may have passed to another program. A
  // state exactly 30000 ms old is still fresh.
  if (!state || now_ms - state->updated_ms > stale_ms || !platform::is_pid_alive(state->pid)) {
    return LinkRunning::Stopped;
  }
  // Written 2 s ago with progress 40 s ago is Stalled: the link still reports but moves nothing.
  return now_ms - state->progress_ms > stale_ms ? LinkRunning::Stalled : LinkRunning::Running;
}

}  // namespace lumo
