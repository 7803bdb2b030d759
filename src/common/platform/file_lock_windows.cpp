// Locks between processes with LockFileEx on a lock file opened without
// following a reparse point.

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <thread>

#include "common/platform/file_lock.hpp"
#include "common/platform/wide_windows.hpp"

namespace lumo::platform {

constexpr std::chrono::milliseconds kRetry{2};

// Holds one of two things: a file from acquire or a mutex from acquire_directory. A mutex belongs
// to the thread that waited for it, so a directory lock has to be released on the thread that took
// it.
struct FileLock::Held {
  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE mutex = nullptr;  // owned when set
  ~Held() {
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);  // releases the lock
    if (mutex != nullptr) {
      ::ReleaseMutex(mutex);
      ::CloseHandle(mutex);
    }
  }
};

FileLock::FileLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

Result<FileLock> FileLock::acquire(const std::filesystem::path& path, std::chrono::steady_clock::time_point deadline) {
  const std::string shown = from_wide(path.native());
  auto held = std::make_unique<Held>();
  // The share flags let other processes open the file while it is locked, so they meet the lock in
  // LockFileEx and can wait, instead of failing here. OPEN_ALWAYS creates a missing file.
  held->file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (held->file == INVALID_HANDLE_VALUE) return fail("cannot open the lock file " + shown);
  BY_HANDLE_FILE_INFORMATION info{};
  // The flag above opened a reparse point itself rather than its target, so its attribute shows up
  // here and is refused.
  if (!::GetFileInformationByHandle(held->file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      ::GetFileType(held->file) != FILE_TYPE_DISK)
    return fail("the lock file " + shown + " is not a regular file");
  for (;;) {
    // The zeroed structure gives offset 0, and one byte is locked there. The range may lie past
    // the end, so an empty lock file works.
    OVERLAPPED at{};
    if (::LockFileEx(held->file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
      return FileLock(std::move(held));
    // A lock violation means another holder has the byte; other errors would not pass with
    // waiting.
    if (::GetLastError() != ERROR_LOCK_VIOLATION) return fail("cannot lock " + shown);
    if (std::chrono::steady_clock::now() >= deadline) return fail("another process holds " + shown + " too long");
    std::this_thread::sleep_for(kRetry);
  }
}

Result<FileLock> FileLock::acquire_directory(const std::filesystem::path& dir,
                                             std::chrono::steady_clock::time_point deadline) {
  std::error_code error;
  // A relative path, or one with "." or ".." in it, is brought to one full spelling first, since
  // the mutex name is computed from the text. The loop below drops trailing separators but leaves
  // a root such as "C:\" whole.
  std::wstring full = std::filesystem::absolute(dir, error).lexically_normal().native();
  if (error) return fail("cannot lock " + from_wide(dir.native()));
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  // FNV-1a of the path in capitals: one name for every spelling of one directory.
  unsigned long long hash = 14695981039346656037ull;
  for (wchar_t c : full) {
    // The product wraps modulo 2^64, as the hash expects. Processes exclude each other only if
    // they compute the same name, so a change to the hash or the prefix splits them from programs
    // still using the old one.
    hash = (hash ^ static_cast<unsigned long long>(::towupper(c))) * 1099511628211ull;
  }
  std::wstring name = L"Local\\lumo-directory-lock-";
  // Writes 16 hex digits, highest first: shift 60 takes the top four bits, shift 0 the lowest
  // four.
  for (int shift = 60; shift >= 0; shift -= 4) name += L"0123456789abcdef"[(hash >> shift) & 0xF];
  auto held = std::make_unique<Held>();
  // FALSE asks for no ownership at creation. The mutex may already exist, and then this opens it;
  // ownership comes from the wait below in both cases.
  held->mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
  if (held->mutex == nullptr) return fail("cannot lock " + from_wide(full));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A deadline already past gives a negative count, raised to 0: one attempt without waiting.
  const DWORD wait = ::WaitForSingleObject(held->mutex, static_cast<DWORD>(std::max<long long>(0, left.count())));
  // WAIT_ABANDONED means the last owner ended without releasing; the mutex now belongs to this
  // thread, so it counts as taken.
  if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) return FileLock(std::move(held));
  ::CloseHandle(held->mutex);  // not owned: closed without a release
  // Cleared so that the destructor of Held neither releases a mutex this thread does not own nor
  // closes the handle twice.
  held->mutex = nullptr;
  if (wait == WAIT_TIMEOUT) return fail("another process holds " + from_wide(full) + " too long");
  return fail("cannot lock " + from_wide(full));
}

}  // namespace lumo::platform
