#pragma once

// File-system helpers that never throw: every failure is a value.
//
// None of them follows a link in the final component of a path, and none
// follows a link anywhere below the guarded root's own directories (see
// `guard_below`): such a path is absent or unusable. Only regular files are
// read and written, and never waited on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace lumo::platform {
class KeptOpen;
}

namespace lumo::fs {

using Path = std::filesystem::path;

// The largest file the whole-file reads accept.
inline constexpr std::size_t kMaxReadBytes = 1024 * 1024;

// From now on, below each directory directly inside `root` no link is
// followed. Called with the zet home whenever it is resolved.
void guard_below(const Path& root);

enum class Kind { Absent, File, Directory, Link, Other };

// What is at `path` itself; a path that cannot be examined is Absent.
Kind kind(const Path& path);

// A path from UTF-8 text, and a path's text (ill-formed sequences become U+FFFD).
Path to_path(std::string_view utf8);
std::string path_text(const Path& path);

// The final name as text; `utf8_name` is empty when the name is missing or not valid text.
std::string name_text(const Path& path);
std::optional<std::string> utf8_name(const Path& path);

// A regular file or a real directory is there (a link counts as absent).
bool exists(const Path& path);
bool is_directory(const Path& path);
// True when `path` itself is a link (a symbolic link or a reparse point).
bool is_symlink(const Path& path);

// The last modification time of a regular file or real directory.
std::optional<std::chrono::system_clock::time_point> modified_at(const Path& path);

// True when other users may use what is at `path` itself (group or others
// have any access); nothing when that cannot be told here.
std::optional<bool> open_to_others(const Path& path);

// Whole-file reads of a regular file of at most `kMaxReadBytes`. `read_text`
// also requires valid UTF-8.
Result<std::string> read_bytes(const Path& path);
Result<std::string> read_text(const Path& path);

// A whole regular file of at most `max_bytes`, for files others may have
// planted: a link, a FIFO or device (which could block), a directory or a
// larger file is an error instead of being read.
Result<std::string> read_regular_file(const Path& path, std::size_t max_bytes);

// The first `count` bytes of a regular file and its identity, in one open
// (see platform::read_head, also for `kept`); nothing when no file is there.
struct Head {
  std::string bytes;
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool whole = false;  // the file holds no more than `bytes`
  std::uint64_t size = 0;  // the file's size when it was opened
  std::int64_t changed_ns = 0;  // see platform::FileHead
};
Result<std::optional<Head>> read_head(const Path& path, std::size_t count, platform::KeptOpen* kept = nullptr);

// Adds `content` at the end of `path`, creating it when missing.
Result<void> append_file(const Path& path, std::string_view content);

// Creates or truncates the regular file `path` and writes `content`.
Result<void> write_file(const Path& path, std::string_view content);

// What replace_file may replace, and how it makes a file that was not there.
struct ReplaceRules {
  // Only a regular file is replaced: a link, pipe, socket or device at the
  // path is an error and stays as it is.
  bool regular_only = false;
  // A new file may be read and written by its owner alone (on POSIX 0600),
  // for files that can hold secrets; otherwise the system's defaults apply.
  bool owner_only_when_new = false;
  // The new content reaches the disk before the rename. A file that is only
  // a cache, checked when read, may skip that wait: after a crash it may be
  // empty or torn, never the old and new content mixed in one read.
  bool flush = true;
  // The owner and group of a replaced file are kept, or nothing is replaced
  // and the error says so (on POSIX; elsewhere the system's own rule).
  bool keep_owner = false;
};

// Writes a sibling file, flushes it and renames it over `path`, so readers see
// the old or the new content and never a torn one. A regular file replaced
// keeps its permissions, and its owner and group where the system allows.
Result<void> replace_file(const Path& path, std::string_view content, const ReplaceRules& rules = {});

Result<void> create_directories(const Path& path);

// Removes one file or link, never a directory. True when something was removed.
bool remove_file(const Path& path);

// Removes `path` and everything under it. A link is removed itself; what it
// points to is never entered.
bool remove_tree(const Path& path);

// Entries of a real directory, in the order the system lists them; a link or
// a directory that cannot be opened is an error.
Result<std::vector<Path>> list_directory(const Path& dir);

// The same entries as names alone, which take far less memory than whole
// paths when a directory holds thousands.
Result<std::vector<Path>> list_names(const Path& dir);

// The names with what each entry is, as the listing tells it (a link is Link).
struct Entry {
  Path name;
  Kind kind = Kind::Absent;
};
Result<std::vector<Entry>> list_entries(const Path& dir);

}  // namespace lumo::fs
