#include "common/util/fs.hpp"

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>

#include "common/platform/files.hpp"
#include "common/text/utf8.hpp"

namespace lumo::fs {
namespace stdfs = std::filesystem;

namespace {

Error io_error(std::string_view what, const Path& path, const std::error_code& ec) {
  return Error{std::string(what) + " " + path_text(path) + ": " + ec.message()};
}

// Shared rather than copied: every file operation reads it, on several
// threads at once while perches are listed.
std::mutex guarded_mutex;
std::shared_ptr<const Path> guarded_root = std::make_shared<const Path>();

std::shared_ptr<const Path> current_guarded_root() {
  const std::lock_guard lock(guarded_mutex);
  return guarded_root;
}

// Splits `path` into the directory that is opened as given and the part below
// it whose links are never followed: below a directory of the guarded root,
// everything after it; elsewhere, the final name.
// The common case by text alone: `path` is the root's text, a separator,
// and plain names joined by single separators (no "." or ".." or empty
// one). Anything else is left to the general way below.
std::optional<platform::Place> place_by_text(const Path& path, const Path& root) {
  using Text = Path::string_type;
  constexpr auto sep = Path::preferred_separator;
  const Text& whole = path.native();
  const Text& base = root.native();
  if (base.empty() || base.back() == sep || whole.size() <= base.size() + 1 ||
      whole.compare(0, base.size(), base) != 0 || whole[base.size()] != sep) {
    return std::nullopt;
  }
  const std::size_t start = base.size() + 1;
  // Where another separator is accepted too (Windows), the general way.
  if (sep != '/' && whole.find(static_cast<Path::value_type>('/'), start) != Text::npos) return std::nullopt;
  std::size_t first_end = Text::npos;
  for (std::size_t at = start; at <= whole.size();) {
    const std::size_t end = std::min(whole.find(sep, at), whole.size());
    const std::size_t length = end - at;
    if (length == 0) return std::nullopt;
    if (whole[at] == '.' && (length == 1 || (length == 2 && whole[at + 1] == '.'))) return std::nullopt;
    if (first_end == Text::npos) first_end = end;
    at = end + 1;
  }
  if (first_end == whole.size()) return platform::Place{root, Path(whole.substr(start))};
  return platform::Place{Path(whole.substr(0, first_end)), Path(whole.substr(first_end + 1))};
}

std::optional<platform::Place> place_of(const Path& path) {
  if (path.empty()) return std::nullopt;
  const auto guarded = current_guarded_root();
  const Path& root = *guarded;
  if (auto place = place_by_text(path, root)) return place;
  if (!root.empty()) {
    const Path relative = path.lexically_relative(root);
    auto part = relative.begin();
    if (!relative.empty() && *part != ".." && *part != ".") {
      const Path first = *part;
      Path rest;
      for (++part; part != relative.end(); ++part) rest /= *part;
      if (!rest.empty()) return platform::Place{root / first, rest};
      return platform::Place{root, first};
    }
  }
  if (!path.has_filename()) return std::nullopt;
  const Path parent = path.parent_path();
  return platform::Place{parent.empty() ? Path(".") : parent, path.filename()};
}

}  // namespace

void guard_below(const Path& root) {
  auto shared = std::make_shared<const Path>(root);
  const std::lock_guard lock(guarded_mutex);
  guarded_root = std::move(shared);
}

Path to_path(std::string_view utf8) {
  return Path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string path_text(const Path& path) {
  try {
    const std::u8string u8 = path.u8string();
    return utf8::decode_lossy(std::string_view(reinterpret_cast<const char*>(u8.data()), u8.size()));
  } catch (...) {
    return "\xEF\xBF\xBD";
  }
}

std::string name_text(const Path& path) { return path_text(path.filename()); }

std::optional<std::string> utf8_name(const Path& path) {
  try {
    const std::u8string u8 = path.filename().u8string();
    std::string name(reinterpret_cast<const char*>(u8.data()), u8.size());
    if (name.empty() || !utf8::is_valid(name)) return std::nullopt;
    return name;
  } catch (...) {
    return std::nullopt;
  }
}

bool exists(const Path& path) {
  const Kind k = kind(path);
  return k == Kind::File || k == Kind::Directory;
}

bool is_directory(const Path& path) { return kind(path) == Kind::Directory; }

bool is_symlink(const Path& path) { return kind(path) == Kind::Link; }

std::optional<bool> open_to_others(const Path& path) {
  const auto place = place_of(path);
  if (!place) return std::nullopt;
  return platform::open_to_others(*place);
}

std::optional<std::chrono::system_clock::time_point> modified_at(const Path& path) {
  const auto place = place_of(path);
  if (!place) return std::nullopt;
  return platform::modified_at(*place);
}

namespace {

Kind kind_of(platform::EntryKind kind) {
  switch (kind) {
    case platform::EntryKind::Regular: return Kind::File;
    case platform::EntryKind::Directory: return Kind::Directory;
    case platform::EntryKind::Link: return Kind::Link;
    case platform::EntryKind::Other: return Kind::Other;
    case platform::EntryKind::Absent: break;
  }
  return Kind::Absent;
}

}  // namespace

Kind kind(const Path& path) {
  const auto place = place_of(path);
  if (!place) return Kind::Absent;
  return kind_of(platform::entry_kind(*place));
}

Result<std::string> read_bytes(const Path& path) {
  const auto place = place_of(path);
  if (!place) return fail("cannot open " + path_text(path));
  return platform::read_regular(*place, kMaxReadBytes);
}

Result<std::string> read_text(const Path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return bytes;
  if (!utf8::is_valid(*bytes)) return fail(path_text(path) + " is not valid UTF-8");
  return bytes;
}

Result<void> write_file(const Path& path, std::string_view content) {
  const auto place = place_of(path);
  if (!place) return fail("cannot write " + path_text(path));
  return platform::write_regular(*place, content);
}

Result<std::string> read_regular_file(const Path& path, std::size_t max_bytes) {
  const auto place = place_of(path);
  if (!place) return fail("cannot read " + path_text(path));
  return platform::read_regular(*place, max_bytes);
}

Result<std::optional<Head>> read_head(const Path& path, std::size_t count, platform::KeptOpen* kept) {
  const auto place = place_of(path);
  if (!place) return fail("cannot read " + path_text(path));
  auto head = platform::read_head(*place, count, kept);
  TRY(head);
  if (!*head) return std::optional<Head>();
  return std::optional<Head>(Head{std::move((*head)->bytes), (*head)->volume, (*head)->index, (*head)->whole, (*head)->size,
                                   (*head)->changed_ns});
}

Result<void> append_file(const Path& path, std::string_view content) {
  const Kind k = kind(path);
  if (k != Kind::Absent && k != Kind::File) return fail("cannot write " + path_text(path) + ": not a regular file");
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) return fail("cannot write " + path_text(path));
  return {};
}

Result<void> replace_file(const Path& path, std::string_view content, const ReplaceRules& rules) {
  const auto place = place_of(path);
  if (!place) return fail("cannot replace " + path_text(path));
  return platform::replace_regular(*place, content,
                                   {rules.regular_only, rules.owner_only_when_new, rules.flush, rules.keep_owner});
}

Result<void> create_directories(const Path& path) {
  if (fs::is_directory(path)) return {};
  const auto place = place_of(path);
  if (!place) return fail("cannot create " + path_text(path));
  std::error_code ec;
  if (!place->anchor.empty() && !stdfs::is_directory(place->anchor, ec)) {
    // The anchor is outside any guarded tree (or is the guarded root's own
    // directory): it may be made the ordinary way.
    stdfs::create_directories(place->anchor, ec);
    if (ec) return std::unexpected(io_error("cannot create", place->anchor, ec));
  }
  return platform::make_directories(*place);
}

bool remove_file(const Path& path) {
  const auto place = place_of(path);
  return place && platform::remove_non_directory(*place);
}

bool remove_tree(const Path& path) {
  const auto place = place_of(path);
  return place && platform::remove_tree(*place);
}

Result<std::vector<Path>> list_names(const Path& dir) {
  const auto place = place_of(dir);
  if (!place) return fail("cannot list " + path_text(dir));
  return platform::list_names(*place);
}

Result<std::vector<Entry>> list_entries(const Path& dir) {
  const auto place = place_of(dir);
  if (!place) return fail("cannot list " + path_text(dir));
  TRY_ASSIGN(auto found, platform::list_entries(*place));
  std::vector<Entry> entries;
  entries.reserve(found.size());
  for (auto& entry : found) entries.push_back({std::move(entry.name), kind_of(entry.kind)});
  return entries;
}

Result<std::vector<Path>> list_directory(const Path& dir) {
  auto names = list_names(dir);
  TRY(names);
  std::vector<Path> entries;
  entries.reserve(names->size());
  for (const Path& name : *names) entries.push_back(dir / name);
  return entries;
}

}  // namespace lumo::fs
