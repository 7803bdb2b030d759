// Directory change notification with inotify; a stop request reaches the
// waiting poll through an eventfd.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "common/platform/watch.hpp"

namespace lumo::platform {

namespace {

// IN_ONLYDIR and IN_DONT_FOLLOW are conditions on adding a watch, not events: the kernel then
// refuses a file or a link. This covers a path that was swapped after the lstat in open, and
// also_watch relies on it alone.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// The longest single poll, so that a far deadline never overflows its count.
constexpr std::chrono::milliseconds kLongestPoll{60'000};

// Owns one descriptor. A move leaves -1 behind, so the descriptor is closed once, and an early
// return in open closes what was already opened.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace

struct DirectoryWatch::State {
  Fd notify;
  Fd wakeup;          // written by a stop request
  bool gone = false;  // the directory was removed or renamed away
  int top = -1;       // the watch of the directory itself; others may come and go

  // Reads every queued event; true when one was there.
  bool drain() {
    // The kernel hands over whole events, so none is split between two reads; the alignment lets
    // them be read in place.
    alignas(inotify_event) char buffer[4096];
    bool any = false;
    for (;;) {
      const ssize_t got = ::read(notify.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      // The descriptor does not block, so an emptied queue ends the loop with EAGAIN instead of
      // sleeping here.
      if (got <= 0) return any;
      any = true;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // An added directory that vanishes is only a change; gone is tied to the top's own watch.
        // IN_IGNORED and IN_UNMOUNT arrive without being named in kMask.
        if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) && event->wd == top) gone = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }
};

DirectoryWatch::DirectoryWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
DirectoryWatch::DirectoryWatch(DirectoryWatch&&) noexcept = default;
DirectoryWatch& DirectoryWatch::operator=(DirectoryWatch&&) noexcept = default;
DirectoryWatch::~DirectoryWatch() = default;

Result<DirectoryWatch> DirectoryWatch::open(const std::filesystem::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("no directory to watch at " + dir.string());
  auto state = std::make_unique<State>();
  state->notify = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  state->wakeup = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (state->notify.get() < 0 || state->wakeup.get() < 0) return fail("the system gives no change notification");
  state->top = ::inotify_add_watch(state->notify.get(), dir.c_str(), kMask);
  if (state->top < 0) return fail("cannot watch " + dir.string() + " for changes");
  return DirectoryWatch(std::move(state));
}

// inotify does not descend into subdirectories, so this covers the top alone until also_watch adds
// the others one by one.
Result<DirectoryWatch> DirectoryWatch::open_tree(const std::filesystem::path& dir) { return open(dir); }

Result<void> DirectoryWatch::also_watch(const std::filesystem::path& dir) {
  if (::inotify_add_watch(state_->notify.get(), dir.c_str(), kMask) < 0) {
    return fail("cannot watch " + dir.string() + " for changes");
  }
  return {};
}

bool DirectoryWatch::gone() const { return state_->gone; }

WatchWake DirectoryWatch::wait(std::chrono::steady_clock::time_point deadline, const std::stop_token& stop) {
  State& s = *state_;
  // Events already queued win over a stop request and over a deadline that has passed.
  if (s.drain() || s.gone) return WatchWake::Changed;
  // When stop was requested before, the callback runs inside this constructor and the loop's first
  // check answers. A request that comes between that check and the poll leaves the eventfd
  // readable, so the poll still returns at once.
  const std::stop_callback on_stop(stop, [&s] {
    const std::uint64_t one = 1;
    (void)!::write(s.wakeup.get(), &one, sizeof one);
  });
  for (;;) {
    if (stop.stop_requested()) return WatchWake::Stopped;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return WatchWake::Deadline;
    // Rounded up, since 0.4 ms rounded down would poll with 0 and spin until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd fds[2] = {{s.notify.get(), POLLIN, 0}, {s.wakeup.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::min(left, kLongestPoll).count()));
    if (ready < 0 && errno != EINTR) return WatchWake::Changed;  // cannot wait: let the caller look
    // Emptied, or later polls would return at once; a count left by an earlier wait costs one
    // extra turn.
    if (fds[1].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(s.wakeup.get(), &count, sizeof count);
    }
    if (s.drain() || s.gone) return WatchWake::Changed;
  }
}

}  // namespace lumo::platform
