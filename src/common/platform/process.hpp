#pragma once

// Processes by id. Ids are the unsigned 32-bit values stored in perch records;
// a value the system cannot name as a single process (0, or one that does not
// fit its process-id type) is never alive and is never signalled.

#include <cstdint>

namespace lumo::platform {

std::uint32_t current_pid();

// The id of the process that started this one (the shell or agent that ran
// the command); 0 when the system cannot say.
std::uint32_t parent_pid();

// True when a process with this id exists, is not a zombie, and may be queried.
bool is_pid_alive(std::uint32_t pid);

// Ends the process forcibly and at once, without waiting; failures are ignored.
void terminate_process(std::uint32_t pid);

}  // namespace lumo::platform
