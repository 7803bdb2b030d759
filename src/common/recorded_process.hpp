#pragma once

// The one rule by which every liveness answer decides whether a recorded
// process id still names the process the record was written for.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lumo {

// Whether the process a record names is the one the record was written for.
// Process ids are handed out again, so a running process with the id is
// that one only when it started before the record was written.
enum class RecordedProcess {
  Runs,     // a process with the id runs, and it certainly started before the record
  Gone,     // no process has the id, or the one that has it certainly started after the record
  Unknown,  // a process with the id runs, but whether it began before the record cannot be told
};

// The one rule for every liveness answer. `written`: when the record was
// written, as it reads; `precision`: how much later than that the true moment
// may have been (a time kept in whole seconds: one second; a file's
// modification time: `platform::file_time_lag`). The process's start is
// known as precisely as the system keeps it (`platform::process_start_precision`).
// The two spans are compared as they are, with no grace: a start that may
// lie on either side of the record is Unknown, and nothing signals an
// Unknown process.
RecordedProcess recorded_process(std::uint32_t pid, std::optional<std::chrono::system_clock::time_point> written,
                                 std::chrono::microseconds precision);

// The rule for a record whose time is its file's modification time.
RecordedProcess file_recorded_process(std::uint32_t pid,
                                      std::optional<std::chrono::system_clock::time_point> modified);

// The same rule for a registry entry: by its time in milliseconds when it
// has one (`started_ms` > 0), else by its text in whole seconds. An entry
// whose time does not read is Unknown while its pid runs, and so is one made
// on another system sharing the home (`system` names it; empty: this one),
// whose pid names nothing in this system's process table.
RecordedProcess registered_process(std::uint32_t pid, std::string_view started_text, std::int64_t started_ms = 0,
                                   std::string_view system = {});

// Waits, when `pid` started so recently that a record written now with
// `precision` could not tell it began before the record, until it can (at
// most the two precisions together, a few tens of milliseconds). Writers of
// a record about a running process call it just before writing.
void settle_after_start(std::uint32_t pid, std::chrono::microseconds precision);

}  // namespace lumo
