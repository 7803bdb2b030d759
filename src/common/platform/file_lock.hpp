#pragma once

// An exclusive lock between processes, held on a lock file: for a read, change
// and replace of a shared file that must not lose another writer's change.
// The system releases the lock when its holder closes it or dies, so a crash
// never leaves it taken.
//
// The lock file is made private when missing; a link, directory, pipe or
// device in its place is refused without waiting on it.

#include <chrono>
#include <filesystem>
#include <memory>

#include "common/error.hpp"

namespace lumo::platform {

class FileLock {
 public:
  // Takes the lock, waiting for another holder until `deadline`. Errors: the
  // deadline passed, or the lock file cannot be made or opened.
  static Result<FileLock> acquire(const std::filesystem::path& path, std::chrono::steady_clock::time_point deadline);

  // The same lock named by a directory, for files there that belong to
  // another program and must get no lock file beside them: POSIX locks the
  // directory itself (flock, the directory opened without following a
  // link); Windows takes a named mutex of this user's session named after
  // the directory's full path, in any letter case.
  static Result<FileLock> acquire_directory(const std::filesystem::path& dir,
                                            std::chrono::steady_clock::time_point deadline);

  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  ~FileLock();  // releases the lock

  struct Held;  // the system's handle

 private:
  explicit FileLock(std::unique_ptr<Held> held);
  std::unique_ptr<Held> held_;
};

}  // namespace lumo::platform
