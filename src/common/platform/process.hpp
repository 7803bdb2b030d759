#pragma once

// Processes by id. Ids are the unsigned 32-bit values stored in perch records;
// a value the system cannot name as a single process (0, or one that does not
// fit its process-id type) is never alive and is never signalled.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace lumo::platform {

std::uint32_t current_pid();

// The id of the process that started this one (the shell or agent that ran
// the command); 0 when the system cannot say.
std::uint32_t parent_pid();

// What the process table says about one process: its parent and the file
// name of its program (as the system reports it, e.g. "bash" or "node.exe").
struct ProcessFacts {
  std::uint32_t parent = 0;
  std::string name;
};

// Nothing when no such process exists or the system will not say.
std::optional<ProcessFacts> process_facts(std::uint32_t pid);

// True when a process with this id exists, is not a zombie, and may be queried.
bool is_pid_alive(std::uint32_t pid);

// When the process started, never later than the true moment (it may read a
// little earlier); nothing when it cannot be told.
std::optional<std::chrono::system_clock::time_point> process_started_at(std::uint32_t pid);

// How much later than `process_started_at` says a process may really have
// started: POSIX keeps the start in whole clock ticks since boot (one tick:
// 1/_SC_CLK_TCK s); Windows stamps it from its system clock, which advances
// once per timer interrupt (up to 15.6 ms).
std::chrono::microseconds process_start_precision();

// How far behind the true moment a file's modification time may be: file
// systems stamp it from a clock that advances once per scheduler tick
// (Linux: one jiffy, 10 ms at most; Windows: one timer interrupt).
std::chrono::microseconds file_time_lag();

// Asks the process to exit (SIGTERM on POSIX); false where there is no polite
// way (Windows), and the caller goes on to `terminate_process` after its grace.
bool request_exit(std::uint32_t pid);

// Ends the process forcibly and at once, without waiting; failures are ignored.
void terminate_process(std::uint32_t pid);

// How many processors this process may run on (its affinity, as `taskset`
// sets it), at least 1.
unsigned usable_processors();

}  // namespace lumo::platform
