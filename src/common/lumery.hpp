#pragma once

// The zet home: where it is, the standard directories and files under it, and
// the names it uses for itself. A command resolves its `Home` once and hands
// it down; everything below takes the value and never looks the home up
// again. Everything about one perch is in perch.hpp.

#include <array>
#include <string_view>

#include "common/error.hpp"
#include "common/util/fs.hpp"

namespace lumo {

// Names in the lumery that belong to the home itself, never to a perch.
inline constexpr std::string_view kRegistryName = ".registry";
inline constexpr std::string_view kSessionCacheName = ".session-cache";
// The counts `list` keeps of the spools between runs (spool_cache.hpp).
inline constexpr std::string_view kSpoolCountsName = ".spool-counts";

// The lumery's own names together. Files are also kept beside them under
// longer names: SQLite's ".registry-wal", ".registry-shm" and
// ".registry-journal", and the temporary file of a replacing write
// (".session-cache.tmp-N", or "..session-cache.tmp-N"). The perch id rule
// (perch.hpp) refuses all of these. The layout directories (`kLayoutDirs`)
// sit in the home itself, beside the lumery, and need no such care.
inline constexpr std::array<std::string_view, 3> kLumeryOwnNames{kRegistryName, kSessionCacheName, kSpoolCountsName};

// The standard layout: the directories below the home that `lumo init`
// creates and the doctor expects, names separated by '/'.
inline constexpr std::array<std::string_view, 5> kLayoutDirs{"lumery", "avels/tracked", "pulses", "status",
                                                              "logs_latest"};

struct Home {
  fs::Path root;    // the zet home
  fs::Path lumery;  // root/lumery, where the perches are

  fs::Path registry_path() const { return lumery / kRegistryName; }
  fs::Path session_cache_path() const { return lumery / kSessionCacheName; }
  fs::Path settings_path() const { return root / "settings.json"; }
  fs::Path spool_counts_path() const { return lumery / kSpoolCountsName; }
  // The named groups of perches (groups.hpp), and the lock its writers take turns on.
  fs::Path groups_path() const { return root / "groups.json"; }
  fs::Path groups_lock_path() const { return root / "groups.json.lock"; }
  fs::Path avel_dir() const { return root / "avels" / "tracked"; }
  fs::Path status_dir() const { return root / "status"; }
  fs::Path seed_path() const { return avel_dir() / "seed"; }
  fs::Path agent_dir(std::string_view name) const { return avel_dir() / "agents" / fs::to_path(name); }
  fs::Path agent_info_path(std::string_view name) const { return agent_dir(name) / "info.json"; }
};

// The home named by the environment: $ZET_HOME when set and not empty (a value
// that is not valid UTF-8 is an error, never a reason to use the default),
// else the system's per-user data directory joined with "zet". A relative
// path is taken below the working directory, here and once: the home is
// always an absolute path. Nothing is created: a home or lumery that is
// missing reads as empty, and only the commands that must write create them
// (create_home). Errors are the unrecoverable ones of the layout (the value
// is not usable, or something that is not a directory stands where the home
// or its lumery would be); their message ends with ": " and the cause.
Result<Home> resolve_home();

// Creates the home and its lumery when missing, for a command that must
// write there (taking or joining a perch, a settings or groups file).
Result<void> create_home(const Home& home);

// `dir` when it exists or could be created: nothing that is not a directory
// stands on its way. Nothing is created; `failure` opens the error message.
Result<fs::Path> creatable_dir(const fs::Path& dir, std::string_view failure);

// The system's per-user data directory joined with "zet" ($XDG_DATA_HOME/zet
// when that is an absolute path, else ~/.local/share/zet; on Windows
// %LOCALAPPDATA%\zet, else %USERPROFILE%\AppData\Local\zet); nothing is created.
Result<fs::Path> default_home_dir();

// The same, and from now on no link is followed below the home's own
// directories (see fs::guard_below). A command calls this once at its start.
Result<Home> enter_home();

// Creates one of the home's directories when it is missing; `failure` opens
// the error message.
Result<fs::Path> ensure_home_dir(const fs::Path& dir, std::string_view failure);

// `base` joined with each '/'-separated name of `below`.
fs::Path joined_below(const fs::Path& base, std::string_view below);

// The avel and status directories, created when missing.
Result<fs::Path> ensure_avel_dir(const Home& home);
Result<fs::Path> ensure_status_dir(const Home& home);

// The user's own home directory ($HOME; on Windows %USERPROFILE%), where
// per-user settings of other programs live. An error names the variable.
Result<fs::Path> user_home_dir();

}  // namespace lumo
