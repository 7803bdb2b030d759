#pragma once

// Change notification for one directory: a waiter sleeps until something in
// the directory is created, written, renamed, removed or has its attributes
// changed, or until the directory itself goes away, instead of looking at the
// disk again and again. A notification says only that something may have
// changed; the waiter looks for itself what did.
//
// The directory is opened as given and must be a real directory: a link in
// its place is refused, so a watch never reaches outside the place it names.

#include <chrono>
#include <filesystem>
#include <memory>
#include <stop_token>

#include "common/error.hpp"

namespace lumo::platform {

enum class WatchWake {
  Changed,   // something in the directory (or the directory itself) changed
  Deadline,  // the deadline passed first
  Stopped,   // the stop token was asked to stop first
};

class DirectoryWatch {
 public:
  // Starts watching `dir`. Changes made after this returns are seen by the
  // next `wait`, also those made between two waits. Errors: no directory
  // there (or a link), or the system gives no notification for it (then the
  // caller falls back to looking now and then).
  static Result<DirectoryWatch> open(const std::filesystem::path& dir);

  // The same for `dir` and the directories below it that are added with
  // `also_watch`. Where the system watches a whole tree at once (Windows),
  // this watches every directory below `dir`, and `also_watch` has nothing
  // left to do.
  static Result<DirectoryWatch> open_tree(const std::filesystem::path& dir);

  // Adds a directory below the tree's top to the same wait (a link is
  // refused). Errors: it cannot be watched (the system's limit on watches,
  // for one), after which changes there are seen only by looking.
  Result<void> also_watch(const std::filesystem::path& dir);

  DirectoryWatch(DirectoryWatch&&) noexcept;
  DirectoryWatch& operator=(DirectoryWatch&&) noexcept;
  ~DirectoryWatch();

  // Waits for a change, the deadline or a stop request, whichever comes first;
  // changes that came before the call answer at once. Each call consumes the
  // changes it reports. A directory that was removed or renamed away reports
  // Changed on every call from then on.
  WatchWake wait(std::chrono::steady_clock::time_point deadline, const std::stop_token& stop);

  // True once a wait saw the directory removed or renamed away: waits answer
  // at once from then on, so a caller that loops keeps its own pace.
  bool gone() const;

  struct State;  // the system's handles

 private:
  explicit DirectoryWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace lumo::platform
