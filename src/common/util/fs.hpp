#pragma once

// File-system helpers that never throw: every failure is a value.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace lumo::fs {

using Path = std::filesystem::path;

// A path from UTF-8 text, and a path's text (ill-formed sequences become U+FFFD).
Path to_path(std::string_view utf8);
std::string path_text(const Path& path);

// The final name as text; `utf8_name` is empty when the name is missing or not valid text.
std::string name_text(const Path& path);
std::optional<std::string> utf8_name(const Path& path);

// Tests that follow links; anything that cannot be examined counts as absent.
bool exists(const Path& path);
bool is_directory(const Path& path);
// True when `path` itself is a symbolic link (not followed).
bool is_symlink(const Path& path);

// Whole-file reads. `read_text` also requires valid UTF-8.
Result<std::string> read_bytes(const Path& path);
Result<std::string> read_text(const Path& path);

// A whole regular file of at most `max_bytes`, for files others may have
// planted: a link, a FIFO or device (which could block), a directory or a
// larger file is an error instead of being read.
Result<std::string> read_regular_file(const Path& path, std::size_t max_bytes);

// Adds `content` at the end of `path`, creating it when missing.
Result<void> append_file(const Path& path, std::string_view content);

// Creates or truncates `path` and writes `content`.
Result<void> write_file(const Path& path, std::string_view content);

// Writes a sibling file and renames it over `path`, so readers see the old or
// the new content and never a torn one.
Result<void> replace_file(const Path& path, std::string_view content);

Result<void> create_directories(const Path& path);

// Removes one file (or empty directory, or link). True when something was removed.
bool remove_file(const Path& path);

// Removes `path` and everything under it. A link is removed itself; what it
// points to is never entered.
bool remove_tree(const Path& path);

// Entries of a directory, in the order the system lists them. Entries that
// report an error are skipped; a directory that cannot be opened is an error.
Result<std::vector<Path>> list_directory(const Path& dir);

}  // namespace lumo::fs
