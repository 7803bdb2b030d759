#pragma once

// The lumery's session cache: one line per host session, the session's key
// text, a tab, and the id of the perch that session holds. A session that
// comes back (resumed, compacted) finds its perch id here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/lumery.hpp"

namespace lumo {

// The `mode` of the perches host sessions join.
inline constexpr std::string_view kHostPerchMode = "claude-code";
// The variable by which the host names, to the processes it starts for a
// session (its tool servers), the session's key.
inline constexpr std::string_view kHostSessionVariable = "CLAUDE_CODE_SESSION_ID";

// The perch id recorded for `key`: the last line for it whose id is a valid
// perch id. A missing, unreadable, oversized or planted (link, FIFO) cache
// holds none.
std::optional<std::string> cached_perch_id(const Home& home, std::string_view key);

// Replaces the lines for `key` by one line naming `id`, keeping every other
// line, and writes the cache whole (readers never see a torn one). Writers
// take turns on a lock file beside the cache, so a line another writer adds
// meanwhile is kept. Errors: a key holding a tab or line break, a cache that
// is not a plain file, the lock not had within seconds, or a failed write.
Result<void> record_session(const Home& home, std::string_view key, std::string_view id);

// The perch a host process holds for its session: the live perch of the
// host's kind whose recorded process is `host_pid` (it started no later than
// the record was written, so a recycled pid is not taken for it); the one
// still announced first. None when no session of that process has joined.
std::optional<std::string> host_process_perch(const Home& home, std::uint32_t host_pid);

// The perch of the host session a helper process runs for (the host's tool
// server): the one the cache names for the session's key while it is live,
// else the live one the host process holds (a cleared session's key is new,
// its perch the same). None when the session has not joined (yet).
std::optional<std::string> host_session_perch(const Home& home, std::optional<std::string_view> session_key,
                                              std::uint32_t host_pid);

// The perch id a new session takes: the project directory's name made safe
// and short, a dash and a short suffix that the session id always gives the
// same way; the suffix grows (then a counter is added) until no other
// session's perch has the id.
std::string new_session_perch_id(const Home& home, std::string_view project_dir_name, std::string_view session_id);

}  // namespace lumo
