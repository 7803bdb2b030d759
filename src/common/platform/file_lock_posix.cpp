// Locks between processes with flock on a lock file opened without following
// a link and without waiting on what is not a regular file.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/platform/file_lock.hpp"

namespace lumo::platform {

constexpr std::chrono::milliseconds kRetry{2};

// Owns the descriptor the lock hangs on. It exists before the file is opened, so an early return
// with an error closes the file as well.
struct FileLock::Held {
  int fd = -1;
  ~Held() {
    if (fd >= 0) ::close(fd);  // releases the lock
  }
};

FileLock::FileLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
// Assigning over a FileLock that holds a lock releases that lock; the object moved from holds
// nothing.
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

Result<FileLock> FileLock::acquire(const std::filesystem::path& path, std::chrono::steady_clock::time_point deadline) {
  auto held = std::make_unique<Held>();
  // O_CLOEXEC matters for the lock itself: a program started by exec would otherwise inherit the
  // descriptor and keep the lock taken after this holder closed its own.
  held->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (held->fd < 0) return fail("cannot open the lock file " + path.string());
  struct stat st{};
  // Checked on the open descriptor, not the path, so the file examined is the file that gets
  // locked.
  if (::fstat(held->fd, &st) != 0 || !S_ISREG(st.st_mode))
    return fail("the lock file " + path.string() + " is not a regular file");
  for (;;) {
    // Trying without blocking and sleeping in between is what lets the deadline apply. The attempt
    // comes before the clock is read, so a deadline already past still allows one try.
    if (::flock(held->fd, LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(held));
    if (errno != EWOULDBLOCK && errno != EINTR) return fail("cannot lock " + path.string());
    if (std::chrono::steady_clock::now() >= deadline) return fail("another process holds " + path.string() + " too long");
    std::this_thread::sleep_for(kRetry);
  }
}

Result<FileLock> FileLock::acquire_directory(const std::filesystem::path& dir,
                                             std::chrono::steady_clock::time_point deadline) {
  auto held = std::make_unique<Held>();
  // flock needs no write access, so a read-only descriptor will do. O_DIRECTORY makes anything but
  // a directory fail here, which is why no fstat check follows.
  held->fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (held->fd < 0) return fail("cannot open the directory " + dir.string() + " to lock it");
  for (;;) {
    if (::flock(held->fd, LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(held));
    if (errno != EWOULDBLOCK && errno != EINTR) return fail("cannot lock " + dir.string());
    if (std::chrono::steady_clock::now() >= deadline) return fail("another process holds " + dir.string() + " too long");
    std::this_thread::sleep_for(kRetry);
  }
}

}  // namespace lumo::platform
