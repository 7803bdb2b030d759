#pragma once

// Processes by id. Ids are the unsigned 32-bit values stored in perch records;
// a value the system cannot name as a single process (0, or one that does not
// fit its process-id type) is never alive and is never signalled.

#include <chrono>
#include <cstdint>
#include <optional>

namespace lumo::platform {

// True when a process with this id exists, is not a zombie, and may be queried.
bool is_pid_alive(std::uint32_t pid);

// When the process started, never later than the true moment (it may read a
// little earlier); nothing when it cannot be told.
std::optional<std::chrono::system_clock::time_point> process_started_at(std::uint32_t pid);

// Asks the process to exit (SIGTERM on POSIX); false where there is no polite
// way (Windows), and the caller goes on to `terminate_process` after its grace.
bool request_exit(std::uint32_t pid);

// Ends the process forcibly and at once, without waiting; failures are ignored.
void terminate_process(std::uint32_t pid);

}  // namespace lumo::platform
