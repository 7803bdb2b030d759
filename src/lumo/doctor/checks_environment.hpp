#pragma once

// The doctor's checks of the ground everything stands on: the home layout, the
// variables the host sets up, and the avel wrappers' pid files.

#include <cstdint>
#include <optional>
#include <string_view>

#include "lumo/doctor/check_record.hpp"

namespace lumo {

// One "zet layout" record; `fix` is ignored.
CheckRecords check_zet_layout(const Home& home, bool fix);
// One "env vars" record; `fix` is ignored.
CheckRecords check_env_vars(const Home& home, bool fix);
// Warns when the home, the lumery, the registry or a spool is open to other users.
CheckRecords check_privacy(const Home& home, bool fix);
CheckRecords check_pid_files(const Home& home, bool fix);

// A wrapper pid file's content as a pid: decimal, optional "+", framed by whitespace.
std::optional<std::uint32_t> parse_pid_file(std::string_view content);

}  // namespace lumo
