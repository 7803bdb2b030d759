// Directory change notification with FindFirstChangeNotificationW; a stop
// request reaches the waiting WaitForMultipleObjects through an event.

#include <windows.h>

#include <algorithm>
#include <utility>

#include "common/platform/watch.hpp"
#include "common/platform/wide_windows.hpp"

namespace lumo::platform {

namespace {

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_ATTRIBUTES |
                          FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
constexpr std::chrono::milliseconds kLongestWait{60'000};

// A reparse point is refused even when it leads to a directory, which covers junctions as well as
// symbolic links. The attributes are those of the link itself, not of its target.
bool is_real_directory(const std::filesystem::path& dir) {
  const DWORD attributes = ::GetFileAttributesW(dir.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

}  // namespace

// The two handles have different empty values, because FindFirstChangeNotificationW fails with
// INVALID_HANDLE_VALUE and CreateEventW with null. The destructor tests each against its own, so a
// half-built state can be dropped at any point.
struct DirectoryWatch::State {
  // Kept because the notification does not say what changed: whether the directory is still there
  // is found by looking at the path again.
  std::filesystem::path dir;
  bool tree = false;
  HANDLE change = INVALID_HANDLE_VALUE;
  HANDLE wakeup = nullptr;  // set by a stop request
  bool gone = false;

  ~State() {
    if (change != INVALID_HANDLE_VALUE) ::FindCloseChangeNotification(change);
    if (wakeup != nullptr) ::CloseHandle(wakeup);
  }

  // True when a change was signalled (and re-arms the notification).
  bool take_change() {
    // Answered before the handle is asked, as a vanished directory may never signal again.
    if (gone) return true;
    if (::WaitForSingleObject(change, 0) != WAIT_OBJECT_0) return false;
    // Re-armed before the directory is looked at, so a removal just after the look can signal
    // anew. A failed re-arm also counts as gone, since no later change could be noticed through
    // this handle.
    if (!::FindNextChangeNotification(change) || !is_real_directory(dir)) gone = true;
    return true;
  }
};

DirectoryWatch::DirectoryWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
DirectoryWatch::DirectoryWatch(DirectoryWatch&&) noexcept = default;
DirectoryWatch& DirectoryWatch::operator=(DirectoryWatch&&) noexcept = default;
DirectoryWatch::~DirectoryWatch() = default;

namespace {

// Returns the bare state because the constructor of DirectoryWatch is private and a free function
// cannot call it. An error on the way out closes the handles opened so far.
Result<std::unique_ptr<DirectoryWatch::State>> watch_state(const std::filesystem::path& dir, bool tree) {
  if (!is_real_directory(dir)) return fail("no directory to watch at " + from_wide(dir.native()));
  auto state = std::make_unique<DirectoryWatch::State>();
  state->dir = dir;
  state->tree = tree;
  state->change = ::FindFirstChangeNotificationW(dir.c_str(), tree ? TRUE : FALSE, kFilter);
  if (state->change == INVALID_HANDLE_VALUE) return fail("cannot watch " + from_wide(dir.native()) + " for changes");
  state->wakeup = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (state->wakeup == nullptr) return fail("the system gives no change notification");
  return state;
}

}  // namespace

Result<DirectoryWatch> DirectoryWatch::open_tree(const std::filesystem::path& dir) {
  auto state = watch_state(dir, true);
  TRY(state);
  return DirectoryWatch(std::move(*state));
}

Result<void> DirectoryWatch::also_watch(const std::filesystem::path& dir) {
  // The tree's notification already covers every directory below the top, so the path is not even
  // looked at.
  if (state_->tree) return {};
  return fail("cannot watch " + from_wide(dir.native()) + " with this watch");
}

Result<DirectoryWatch> DirectoryWatch::open(const std::filesystem::path& dir) {
  if (!is_real_directory(dir)) return fail("no directory to watch at " + from_wide(dir.native()));
  auto state = std::make_unique<State>();
  state->dir = dir;
  state->change = ::FindFirstChangeNotificationW(dir.c_str(), FALSE, kFilter);
  if (state->change == INVALID_HANDLE_VALUE) return fail("cannot watch " + from_wide(dir.native()) + " for changes");
  state->wakeup = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (state->wakeup == nullptr) return fail("the system gives no change notification");
  return DirectoryWatch(std::move(state));
}

bool DirectoryWatch::gone() const { return state_->gone; }

WatchWake DirectoryWatch::wait(std::chrono::steady_clock::time_point deadline, const std::stop_token& stop) {
  State& s = *state_;
  if (s.take_change()) return WatchWake::Changed;
  // Runs at once, on this thread, when stop was already requested; otherwise on the thread that
  // requests it. Leaving wait unregisters it and waits for a call in progress, so the reference to
  // the state does not outlive its use.
  const std::stop_callback on_stop(stop, [&s] { ::SetEvent(s.wakeup); });
  for (;;) {
    if (stop.stop_requested()) return WatchWake::Stopped;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      // A directory removed after the notification last fired may never
      // fire it again.
      if (!is_real_directory(s.dir)) {
        s.gone = true;
        return WatchWake::Changed;
      }
      return WatchWake::Deadline;
    }
    // Rounded up, so that a remainder of 0.4 ms sleeps 1 ms instead of spinning with a timeout of
    // 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    const HANDLE handles[2] = {s.change, s.wakeup};
    // Which handle woke the wait does not matter: take_change asks the notification itself, and
    // the top of the loop looks at the stop token and the clock. A deadline two minutes away is
    // waited for in slices of at most 60,000 ms.
    const DWORD woke = ::WaitForMultipleObjects(2, handles, FALSE, static_cast<DWORD>(std::min(left, kLongestWait).count()));
    if (woke == WAIT_FAILED) return WatchWake::Changed;  // cannot wait: let the caller look
    if (s.take_change()) return WatchWake::Changed;
  }
}

}  // namespace lumo::platform
