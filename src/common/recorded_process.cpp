#include "common/recorded_process.hpp"

#include <thread>

#include "common/platform/env.hpp"
#include "common/platform/process.hpp"
#include "common/util/utc_time.hpp"

namespace lumo {

RecordedProcess recorded_process(std::uint32_t pid, std::optional<std::chrono::system_clock::time_point> written,
                                 std::chrono::microseconds precision) {
  if (!platform::is_pid_alive(pid)) return RecordedProcess::Gone;
  const auto started = platform::process_started_at(pid);
  if (!started || !written) return RecordedProcess::Unknown;
  // The process began within [started, started + its precision], the record
  // within [written, written + precision].
  if (*started > *written + precision) return RecordedProcess::Gone;
  if (*started + platform::process_start_precision() <= *written) return RecordedProcess::Runs;
  return RecordedProcess::Unknown;
}

RecordedProcess file_recorded_process(std::uint32_t pid,
                                      std::optional<std::chrono::system_clock::time_point> modified) {
  return recorded_process(pid, modified, platform::file_time_lag());
}

RecordedProcess registered_process(std::uint32_t pid, std::string_view started_text, std::int64_t started_ms,
                                   std::string_view system) {
  if (!system.empty() && system != platform::system_name()) return RecordedProcess::Unknown;
  if (started_ms > 0) {
    return recorded_process(pid, std::chrono::system_clock::time_point(std::chrono::milliseconds(started_ms)),
                            std::chrono::milliseconds{1});
  }
  return recorded_process(pid, parse_utc_time_text(started_text), std::chrono::seconds{1});
}

void settle_after_start(std::uint32_t pid, std::chrono::microseconds precision) {
  const auto started = platform::process_started_at(pid);
  if (!started) return;
  // A record read as `written` >= started + start precision tells; the
  // record's own time may read up to `precision` early.
  const auto certain = *started + platform::process_start_precision() + precision;
  const auto now = std::chrono::system_clock::now();
  if (certain > now) std::this_thread::sleep_for(certain - now);
}

}  // namespace lumo
