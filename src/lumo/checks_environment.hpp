#pragma once

// The doctor's checks of the ground everything stands on: the home layout, the
// variables the host sets up, and the avel wrappers' pid files.

#include <cstdint>
#include <optional>
#include <string_view>

#include "lumo/check_record.hpp"

namespace lumo {

Result<CheckRecord> check_zet_layout();
CheckRecord check_env_vars();
CheckRecords check_pid_files(bool fix);

// A wrapper pid file's content as a pid: decimal, optional "+", framed by whitespace.
std::optional<std::uint32_t> parse_pid_file(std::string_view content);

}  // namespace lumo
