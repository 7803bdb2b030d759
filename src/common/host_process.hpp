#pragma once

// Finding the long-lived process that ran a short-lived helper: a host runs
// its hooks through a shell, and a hook's own parent dies with the hook.

#include <cstdint>
#include <string_view>

namespace lumo {

// True for the program names that only pass a command on (shells, `env`,
// `timeout`) and for lumo itself; ".exe" and letter case do not matter.
bool is_relay_program(std::string_view name);

// Walks up from this process's parent, at most eight steps, past relay
// programs, and answers the first other ancestor. When the walk cannot go on
// (the process table says nothing more, or it reaches pid 1), it answers this
// process's parent. 0 only when the system names no parent at all.
std::uint32_t find_host_pid();

}  // namespace lumo
