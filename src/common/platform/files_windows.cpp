#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <random>

#include "common/platform/files.hpp"
#include "common/platform/wide_windows.hpp"

// Windows has no openat: each step below the anchor is examined before use
// (a reparse point on the way makes the place unusable), and files are opened
// with FILE_FLAG_OPEN_REPARSE_POINT, so a link in the final position is opened
// as itself and refused rather than followed.

namespace lumo::platform {
namespace {

namespace stdfs = std::filesystem;

constexpr int kMaxTreeDepth = 128;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (ok()) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

Error win_error(std::string_view what, const Place& place, DWORD code) {
  return Error{std::string(what) + " " + from_wide((place.anchor / place.below).wstring()) + ": " +
               system_message(code)};
}

bool is_bad_component(const stdfs::path& part) {
  const auto& text = part.native();
  return text.empty() || text == L"." || text == L"..";
}

bool is_link(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
bool is_dir(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// The full path of the place when every step below the anchor is a real
// directory and the final name is usable; `create` makes missing steps.
std::optional<stdfs::path> checked_path(const Place& place, bool create) {
  if (is_bad_component(place.below.filename())) return std::nullopt;
  stdfs::path at = place.anchor;
  for (const auto& part : place.below.parent_path()) {
    if (is_bad_component(part)) return std::nullopt;
    at /= part;
    if (create) ::CreateDirectoryW(at.c_str(), nullptr);
    const DWORD attributes = ::GetFileAttributesW(at.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || is_link(attributes) || !is_dir(attributes)) return std::nullopt;
  }
  return at / place.below.filename();
}

// Opens a regular file as itself; anything else in its place is refused.
HANDLE open_regular(const stdfs::path& path, DWORD access, DWORD disposition) {
  HANDLE h = ::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      is_link(info.dwFileAttributes) || is_dir(info.dwFileAttributes)) {
    ::CloseHandle(h);
    ::SetLastError(ERROR_INVALID_FUNCTION);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

bool write_all(HANDLE h, std::string_view content) {
  while (!content.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(h, content.data(), chunk, &written, nullptr) || written == 0) return false;
    content.remove_prefix(written);
  }
  return true;
}

bool remove_link_or_file(const stdfs::path& path, DWORD attributes) {
  if (is_dir(attributes)) return ::RemoveDirectoryW(path.c_str()) != 0;  // a directory link itself
  if (::DeleteFileW(path.c_str()) != 0) return true;
  // A file marked read-only is removed as on POSIX, where removing takes
  // leave of the directory and not of the file (wine marks a file read-only
  // when its access list names the owner's rights alone).
  if ((attributes & FILE_ATTRIBUTE_READONLY) == 0 || ::GetLastError() != ERROR_ACCESS_DENIED) return false;
  if (::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY) == 0) return false;
  if (::DeleteFileW(path.c_str()) != 0) return true;
  ::SetFileAttributesW(path.c_str(), attributes);
  return false;
}

bool remove_tree_at(const stdfs::path& path, int depth) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if (is_link(attributes) || !is_dir(attributes)) return remove_link_or_file(path, attributes);
  if (depth > kMaxTreeDepth) return false;
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW((path / L"*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") remove_tree_at(path / name, depth + 1);
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
  }
  return ::RemoveDirectoryW(path.c_str()) != 0;
}

}  // namespace

EntryKind entry_kind(const Place& place) {
  const auto path = checked_path(place, false);
  if (!path) return EntryKind::Absent;
  const DWORD attributes = ::GetFileAttributesW(path->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return EntryKind::Absent;
  if (is_link(attributes)) return EntryKind::Link;
  if (is_dir(attributes)) return EntryKind::Directory;
  const Handle h(open_regular(*path, 0, OPEN_EXISTING));
  return h.ok() ? EntryKind::Regular : EntryKind::Other;
}

Result<std::string> read_regular(const Place& place, std::size_t cap) {
  const auto path = checked_path(place, false);
  if (!path) return std::unexpected(win_error("cannot open", place, ERROR_PATH_NOT_FOUND));
  const Handle h(open_regular(*path, GENERIC_READ, OPEN_EXISTING));
  if (!h.ok()) return std::unexpected(win_error("cannot open", place, ::GetLastError()));
  std::string content;
  char buffer[16384];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h.get(), buffer, sizeof buffer, &got, nullptr)) {
      return std::unexpected(win_error("cannot read", place, ::GetLastError()));
    }
    if (got == 0) return content;
    if (content.size() + got > cap) return std::unexpected(win_error("too large:", place, ERROR_FILE_TOO_LARGE));
    content.append(buffer, got);
  }
}

// A handle's close ends no lock that another handle holds: nothing is kept.
KeptOpen::~KeptOpen() = default;

// File access here goes by checked path, not by directory handle: a scope
// changes nothing.
struct SameDirectories::Kept {};
SameDirectories::SameDirectories() : outer_(nullptr) {}
SameDirectories::~SameDirectories() = default;

Result<std::optional<FileHead>> read_head(const Place& place, std::size_t count, KeptOpen*) {
  const auto path = checked_path(place, false);
  if (!path) return std::unexpected(win_error("cannot open", place, ERROR_PATH_NOT_FOUND));
  const Handle h(open_regular(*path, GENERIC_READ, OPEN_EXISTING));
  if (!h.ok()) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::optional<FileHead>();
    return std::unexpected(win_error("cannot open", place, code));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) {
    return std::unexpected(win_error("cannot examine", place, ::GetLastError()));
  }
  FileHead head;
  head.volume = info.dwVolumeSerialNumber;
  head.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  head.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // Grown as the file turns out longer: a small file costs a small buffer.
  head.bytes.resize(std::min<std::size_t>(count, 16384));
  std::size_t got = 0;
  while (got < count) {
    if (got == head.bytes.size()) head.bytes.resize(std::min(count, 2 * head.bytes.size()));
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(head.bytes.size() - got, 1u << 20));
    DWORD n = 0;
    if (!::ReadFile(h.get(), head.bytes.data() + got, chunk, &n, nullptr)) {
      return std::unexpected(win_error("cannot read", place, ::GetLastError()));
    }
    if (n == 0) break;
    got += n;
  }
  head.bytes.resize(got);
  if (got < count) {
    head.whole = true;
  } else {
    char more = 0;
    DWORD n = 0;
    head.whole = ::ReadFile(h.get(), &more, 1, &n, nullptr) && n == 0;
  }
  return std::optional<FileHead>(std::move(head));
}

Result<void> write_regular(const Place& place, std::string_view content) {
  const auto path = checked_path(place, false);
  if (!path) return std::unexpected(win_error("cannot write", place, ERROR_PATH_NOT_FOUND));
  const Handle h(open_regular(*path, GENERIC_WRITE, OPEN_ALWAYS));
  if (!h.ok()) return std::unexpected(win_error("cannot write", place, ::GetLastError()));
  if (!::SetEndOfFile(h.get()) || !write_all(h.get(), content)) {
    return std::unexpected(win_error("cannot write", place, ::GetLastError()));
  }
  return {};
}

Result<void> replace_regular(const Place& place, std::string_view content, const ReplaceRules& rules) {
  const auto path = checked_path(place, false);
  if (!path) return std::unexpected(win_error("cannot replace", place, ERROR_PATH_NOT_FOUND));
  const DWORD attributes = ::GetFileAttributesW(path->c_str());
  const bool had_old = attributes != INVALID_FILE_ATTRIBUTES;
  bool keep = had_old && !is_link(attributes) && !is_dir(attributes);
  if (keep) keep = Handle(open_regular(*path, 0, OPEN_EXISTING)).ok();
  if (had_old && !keep && rules.regular_only) {
    return std::unexpected(Error{"cannot replace " + from_wide(path->wstring()) + ": not a regular file"});
  }
  // A new file for its owner alone: a protected list that grants the owner
  // and the system full access and inherits nothing from the directory.
  PSECURITY_DESCRIPTOR owner_only = nullptr;
  if (!keep && rules.owner_only_when_new &&
      !::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)(A;;FA;;;SY)", SDDL_REVISION_1,
                                                               &owner_only, nullptr)) {
    return std::unexpected(win_error("cannot replace", place, ::GetLastError()));
  }
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), owner_only, FALSE};
  stdfs::path temp = *path;
  temp += L".tmp-" + std::to_wstring(std::random_device{}());
  {
    const Handle h(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, owner_only ? &security : nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    const DWORD created = ::GetLastError();
    if (owner_only) ::LocalFree(owner_only);
    if (!h.ok()) return std::unexpected(win_error("cannot replace", place, created));
    if (!write_all(h.get(), content) || (rules.flush && !::FlushFileBuffers(h.get()))) {
      const DWORD code = ::GetLastError();
      ::DeleteFileW(temp.c_str());
      return std::unexpected(win_error("cannot replace", place, code));
    }
  }
  // ReplaceFileW gives the new file the replaced one's attributes, access
  // list and owner where permitted; a rename would give it the temporary's.
  const bool moved = keep ? ::ReplaceFileW(path->c_str(), temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                                           nullptr, nullptr) != 0
                          : ::MoveFileExW(temp.c_str(), path->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  if (!moved) {
    const DWORD code = ::GetLastError();
    ::DeleteFileW(temp.c_str());
    return std::unexpected(win_error("cannot replace", place, code));
  }
  return {};
}

bool remove_non_directory(const Place& place) {
  const auto path = checked_path(place, false);
  if (!path) return false;
  const DWORD attributes = ::GetFileAttributesW(path->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if (is_dir(attributes) && !is_link(attributes)) return false;
  return remove_link_or_file(*path, attributes);
}

bool remove_tree(const Place& place) {
  const auto path = checked_path(place, false);
  return path && remove_tree_at(*path, 0);
}

Result<void> make_directories(const Place& place) {
  const auto path = checked_path(place, true);
  if (!path) return std::unexpected(win_error("cannot create", place, ERROR_PATH_NOT_FOUND));
  ::CreateDirectoryW(path->c_str(), nullptr);
  const DWORD attributes = ::GetFileAttributesW(path->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || is_link(attributes) || !is_dir(attributes)) {
    return std::unexpected(win_error("cannot create", place, ERROR_DIRECTORY));
  }
  return {};
}

Result<std::vector<stdfs::path>> list_names(const Place& place) {
  const auto path = checked_path(place, false);
  if (!path) return std::unexpected(win_error("cannot list", place, ERROR_PATH_NOT_FOUND));
  const DWORD attributes = ::GetFileAttributesW(path->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || is_link(attributes) || !is_dir(attributes)) {
    return std::unexpected(win_error("cannot list", place, ERROR_DIRECTORY));
  }
  std::vector<stdfs::path> names;
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW((*path / L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.emplace_back(name);
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return names;
}

Result<std::vector<DirEntry>> list_entries(const Place& place) {
  const auto path = checked_path(place, false);
  if (!path) return std::unexpected(win_error("cannot list", place, ERROR_PATH_NOT_FOUND));
  const DWORD attributes = ::GetFileAttributesW(path->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || is_link(attributes) || !is_dir(attributes)) {
    return std::unexpected(win_error("cannot list", place, ERROR_DIRECTORY));
  }
  std::vector<DirEntry> entries;
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW((*path / L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return entries;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const DWORD a = found.dwFileAttributes;
    const EntryKind kind = is_link(a) ? EntryKind::Link : is_dir(a) ? EntryKind::Directory : EntryKind::Regular;
    entries.push_back({stdfs::path(name), kind});
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return entries;
}

std::optional<std::chrono::system_clock::time_point> modified_at(const Place& place) {
  const auto path = checked_path(place, false);
  if (!path) return std::nullopt;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path->c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  if (is_link(data.dwFileAttributes)) return std::nullopt;
  const unsigned long long intervals =
      (static_cast<unsigned long long>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  const long long since_unix = static_cast<long long>(intervals / 10) - 11644473600LL * 1000000LL;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds(since_unix)));
}

void create_private_by_default() {}

std::optional<bool> open_to_others(const Place&) { return std::nullopt; }

std::span<const PathCall> calls_relative_to_kept_directories() { return {}; }

bool in_kept_directory(std::string_view) { return false; }

}  // namespace lumo::platform
