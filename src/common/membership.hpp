#pragma once

// Taking and giving up a perch: the standard layout of a new home, writing a
// perch record and its `ready` marker, and leaving again. These are the
// library halves of `lumo init`, `join` and `leave`, for any caller (a host
// hook, a wrapper) that sets up an agent without the command line.

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/perch.hpp"
#include "common/util/fs.hpp"

namespace lumo {

// Creates whatever is missing of the standard layout (lumery, avels/tracked,
// status, pulses, logs_latest). Running it again changes nothing.
Result<void> init_home(const Home& home);

struct JoinRequest {
  // The parent recorded for an avel or worker perch (where it sits is the
  // perch's directory, resolved by the caller).
  std::optional<std::string> parent_id;
  PerchState state = PerchState::Listener;
  std::string mode = "cli";
  std::uint32_t pid = 0;  // the agent's process, which must be alive
  std::optional<std::uint32_t> parent_pid;
  std::string session_id;
  std::optional<std::string> cwd;
  // Take the perch even when another live process holds it.
  bool force = false;
};

// Writes the perch record whole (a reader sees the old record or the new one,
// never a torn one), then the `ready` marker. A record already there keeps
// its project history. Errors: the perch directory (or its parent perch) is
// a link, the perch is held (it has `ready` and a record whose pid is another
// live process) and `force` is not set, a perch of the same id in other
// letter case is there (check_no_case_variant; `force` does not take it), or
// a write failed. Of joins of one perch at once, one claims it and the others
// find it held.
Result<void> join_perch(const Home& home, const Perch& perch, const JoinRequest& request);

// Removes the perch's `ready` marker and its registry entry; the record and
// the spool stay and no process is touched. Error: no perch directory.
Result<void> leave_perch(const Home& home, const Perch& perch);

// True when the perch directory, or the `nested` directory or parent perch it
// sits in, is a symbolic link: writing there would write outside the home.
bool perch_dir_is_link(const fs::Path& perch_dir);

}  // namespace lumo
