#pragma once

// File access that never passes through a link and never waits on a file.
//
// A place is an `anchor` directory, opened as given, and a relative path
// `below` it. Every component of `below` is reached without following a link
// (a symbolic link or a reparse point): a link met on the way makes the place
// unusable, and a link in the final position is seen as a link. "." and ".."
// are refused as components, so a place never leaves its anchor.
//
// Only regular files are read or written; a directory, device, pipe or socket
// in a file's place is unusable and is never opened for waiting.

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace lumo::platform {

struct Place {
  std::filesystem::path anchor;
  std::filesystem::path below;  // not empty
};

enum class EntryKind { Absent, Regular, Directory, Link, Other };

// What is at the place itself (a link is not followed). Anything that cannot
// be examined, including a link on the way, is Absent.
EntryKind entry_kind(const Place& place);

// The whole content of a regular file of at most `cap` bytes.
Result<std::string> read_regular(const Place& place, std::size_t cap);

// The first bytes of a regular file, and which file it is.
struct FileHead {
  std::string bytes;            // at most the bytes asked for
  std::uint64_t volume = 0;     // the file's identity: its device or volume,
  std::uint64_t index = 0;      // and its number there (inode, file index)
  bool whole = false;           // the file holds no more than `bytes`
  std::uint64_t size = 0;       // the file's size when it was opened
  // When the file's content or attributes last changed (POSIX: its status
  // change time), in nanoseconds since the epoch; 0 where the system does
  // not tell one that every write moves (Windows here).
  std::int64_t changed_ns = 0;
};

// Files read while this process has a database on them open, kept open until
// that database is closed: on POSIX systems, closing any descriptor of a file
// ends every lock the process holds on it, the database's too. Declared
// before the database, so that it goes away after it.
class KeptOpen {
 public:
  KeptOpen() = default;
  KeptOpen(const KeptOpen&) = delete;
  KeptOpen& operator=(const KeptOpen&) = delete;
  ~KeptOpen();
  void keep(std::intptr_t handle) { handles_.push_back(handle); }

 private:
  std::vector<std::intptr_t> handles_;
};

// While one lives on a thread, the directories that thread's file operations
// walk to (each step taken without following a link, as always) are walked
// to once and reused for the later operations on the same directory, until
// it goes away: for one piece of work over the files of one directory (the
// perch directory of one listed perch), which then opens that directory once
// instead of once per file. Only for a short piece of work: a directory
// renamed or replaced meanwhile is still the one first reached. Scopes may
// nest; the innermost one keeps what is reached, and a directory an outer
// one keeps is walked on from instead of being opened again (the lumery of a
// listing, for each perch's own scope). Where the system's file access goes
// by path (Windows), nothing is reused.
class SameDirectories {
 public:
  SameDirectories();
  ~SameDirectories();
  SameDirectories(const SameDirectories&) = delete;
  SameDirectories& operator=(const SameDirectories&) = delete;

  struct Kept;

 private:
  SameDirectories* outer_;
  std::vector<Kept*> kept_;
  friend struct SameDirectoriesAccess;
};

// Calls by path for the store opener's file layer (see util/sqlite.cpp),
// with the signatures of the POSIX calls they are named after: each acts on
// a file directly in a directory that a SameDirectories scope of this thread
// keeps relative to that directory's descriptor (no walk from the root, and
// the directory is the one reached without a link), and by path otherwise.
// None where the system's file access goes by path (Windows).
struct PathCall {
  const char* name;  // "open", "stat", "lstat", "access", "unlink"
  void (*function)();
};
std::span<const PathCall> calls_relative_to_kept_directories();

// Whether `path` names an entry directly in a directory a SameDirectories
// scope of this thread keeps.
bool in_kept_directory(std::string_view path);

// Reads at most `count` bytes from the start of a regular file, in one open,
// with the identity of the file that was read. Absent: nothing there. With
// `kept`, the file is closed only when `kept` goes away.
Result<std::optional<FileHead>> read_head(const Place& place, std::size_t count, KeptOpen* kept = nullptr);

// Creates or truncates a regular file and writes `content`. Something else in
// its place (a link, a directory, a pipe) is an error and is left alone.
Result<void> write_regular(const Place& place, std::string_view content);

// What replace_regular may replace, and how it makes a file that was not there.
struct ReplaceRules {
  // Only a regular file is replaced: anything else in the place (a link, a
  // pipe, a socket, a device) is an error and stays as it is.
  bool regular_only = false;
  // A new file may be read and written by its owner alone; otherwise the
  // system's defaults for a new file apply (on POSIX the creation mask).
  bool owner_only_when_new = false;
  // Flush the new content to disk before the rename (false: for caches only).
  bool flush = true;
  // The replaced file's owner and group are the new file's, or nothing is
  // replaced: for files in another program's care (POSIX; on Windows the
  // replacement keeps the owner where the system permits).
  bool keep_owner = false;
};

// Writes a sibling temporary file, flushes it to disk and renames it over the
// place, so readers see the old or the new content whole. A regular file
// replaced passes its permissions, and its owner and group where the system
// allows, on to the new one before any content is written (a group that
// cannot be kept gets no access).
Result<void> replace_regular(const Place& place, std::string_view content, const ReplaceRules& rules = {});

// Removes a file or a link itself; never a directory. True when removed.
bool remove_non_directory(const Place& place);

// Removes the place and everything under it; links inside are removed
// themselves and never entered. True when something was removed.
bool remove_tree(const Place& place);

// Creates the missing directories of the place. An existing link on the way is
// an error.
Result<void> make_directories(const Place& place);

// The names in a directory (without "." and ".."), in the order the system lists them.
Result<std::vector<std::filesystem::path>> list_names(const Place& place);

// The same with what each entry is (a link as a link), as the listing tells
// it where it can, without looking at each entry again.
struct DirEntry {
  std::filesystem::path name;
  EntryKind kind = EntryKind::Absent;
};
Result<std::vector<DirEntry>> list_entries(const Place& place);

// The last modification time of a regular file or directory.
std::optional<std::chrono::system_clock::time_point> modified_at(const Place& place);

// From now on, files and directories this process creates may be used by
// its user alone (POSIX: a creation mask of 077). On Windows, where a new
// file takes the access list of its directory, nothing changes: the user's
// local application data is the user's alone.
void create_private_by_default();

// True when users other than the owner (group or others) may read, write or
// enter what is at the place itself; nothing when the system cannot say
// (or keeps access in lists this does not read: Windows).
std::optional<bool> open_to_others(const Place& place);

}  // namespace lumo::platform
