#include "common/session_cache.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/lumery.hpp"
#include "common/perch.hpp"
#include "common/platform/file_lock.hpp"
#include "common/util/fs.hpp"

namespace lumo {
namespace {

constexpr std::size_t kMaxCacheBytes = 1 << 20;
// How long a writer waits for the others; each holds the lock for one read
// and one replace.
constexpr std::chrono::seconds kLockWait{5};
// A new session's perch id: the project's slug, at most this long, and the
// counters tried after the longer suffix.
constexpr std::size_t kMaxSlug = 24;
constexpr int kMaxCounter = 50;

struct CacheLine {
  std::string key;
  std::string id;
};

std::vector<CacheLine> parse_lines(std::string_view text) {
  std::vector<CacheLine> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto tab = line.rfind('\t');
    if (tab == std::string_view::npos) continue;
    lines.push_back({std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))});
  }
  return lines;
}

// The cache's text; a missing cache is empty.
Result<std::string> read_cache(const fs::Path& path) {
  if (!fs::exists(path) && !fs::is_symlink(path)) return std::string();
  return fs::read_regular_file(path, kMaxCacheBytes);
}

std::string hex_digest(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a: stable across builds and platforms
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (int shift = 60; shift >= 0; shift -= 4) hex += kDigits[(hash >> shift) & 0xf];
  return hex;
}


std::string project_slug(std::string_view name) {
  std::string slug;
  for (unsigned char c : name) {
    if (slug.size() >= kMaxSlug) break;
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum) {
      slug += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      slug += static_cast<char>(c - 'A' + 'a');
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug.empty() ? "session" : slug;
}


// A perch id is free for this session when nothing is there, or the record
// there belongs to this session.
bool free_for(const Home& home, std::string_view id, std::string_view session_id) {
  const fs::Path dir = locate_perch(home, id).perch.dir;
  if (!fs::exists(dir) && !fs::is_symlink(dir)) return true;
  auto record = read_info_json(dir);
  return record && record->session_id == session_id;
}

}  // namespace

std::optional<std::string> cached_perch_id(const Home& home, std::string_view key) {
  auto text = read_cache(home.session_cache_path());
  if (!text) return std::nullopt;
  std::optional<std::string> found;
  for (auto& line : parse_lines(*text)) {
    if (line.key == key && is_valid_perch_id(line.id)) found = std::move(line.id);
  }
  return found;
}

Result<void> record_session(const Home& home, std::string_view key, std::string_view id) {
  if (key.find_first_of("\t\r\n") != std::string_view::npos || id.find_first_of("\t\r\n") != std::string_view::npos)
    return fail("a session key or perch id with a tab or line break cannot be cached");
  const fs::Path path = home.session_cache_path();
  // Read, change and replace under the lock, so that sessions starting at
  // once keep each other's lines.
  fs::Path lock_path = path;
  lock_path += ".lock";
  auto lock = platform::FileLock::acquire(lock_path, std::chrono::steady_clock::now() + kLockWait);
  if (!lock) return std::unexpected(lock.error());
  auto text = read_cache(path);
  if (!text) return std::unexpected(text.error());
  std::string written;
  for (const auto& line : parse_lines(*text)) {
    if (line.key != key) written += line.key + "\t" + line.id + "\n";
  }
  written += std::string(key) + "\t" + std::string(id) + "\n";
  return fs::replace_file(path, written);
}

std::optional<std::string> host_process_perch(const Home& home, std::uint32_t host_pid) {
  std::optional<std::string> found;
  for (const auto& perch : list_perches(home)) {
    if (perch.info.mode != kHostPerchMode || stoppable_pid(perch.dir) != host_pid) continue;
    if (fs::kind(ready_path(perch.dir)) == fs::Kind::File) return perch.id;
    if (!found) found = perch.id;
  }
  return found;
}

std::optional<std::string> host_session_perch(const Home& home, std::optional<std::string_view> session_key,
                                              std::uint32_t host_pid) {
  if (session_key && !session_key->empty()) {
    if (auto id = cached_perch_id(home, *session_key)) {
      const Perch perch = locate_perch(home, *id).perch;
      if (perch_is_live(perch.dir)) return id;
    }
  }
  if (host_pid == 0) return std::nullopt;
  auto held = host_process_perch(home, host_pid);
  if (held && !perch_is_live(locate_perch(home, *held).perch.dir)) return std::nullopt;
  return held;
}

std::string new_session_perch_id(const Home& home, std::string_view project_dir_name, std::string_view session_id) {
  const std::string slug = project_slug(project_dir_name);
  const std::string digest = hex_digest(session_id);
  for (const std::size_t length : {4u, 8u}) {
    std::string id = slug + "-" + digest.substr(0, length);
    if (free_for(home, id, session_id)) return id;
  }
  const std::string base = slug + "-" + digest.substr(0, 8);
  for (int n = 2; n < kMaxCounter; ++n) {
    std::string id = base + "-" + std::to_string(n);
    if (free_for(home, id, session_id)) return id;
  }
  return base + "-" + digest.substr(8);
}

}  // namespace lumo
