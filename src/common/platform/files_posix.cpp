/*
 * Works on files and directories through descriptors, walking down from the anchor one component
 * at a time. A call on a Place gets the parent directory from open_parent and the last name from
 * final_name, then acts on that pair; both report through one `err`, so callers test the
 * descriptor and `err` together. SameDirectories scopes form a stack for each thread, and the
 * innermost one keeps parent descriptors that later calls borrow. The calls by path at the end
 * look in the same stack. A scope must therefore end on its own thread, before the scopes outside
 * it.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/files.hpp"

namespace lumo::platform {
namespace {

namespace stdfs = std::filesystem;

// Deeper trees than this are left in place rather than risk the stack.
constexpr int kMaxTreeDepth = 128;

// A descriptor, closed when it goes away unless it is only borrowed (one a
// SameDirectories scope keeps and closes itself).
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // A borrowed descriptor stays usable only until the scope that keeps it ends or drops it, so it
  // should serve one operation and not be stored.
  static Fd borrowed(int fd) {
    Fd lent(fd);
    lent.owned_ = false;
    return lent;
  }
  // Ownership travels with the number. The source is left at -1, so one descriptor is not closed
  // by two objects.
  Fd(Fd&& other) noexcept : fd_(other.fd_), owned_(other.owned_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    // Without this test, assigning an object to itself would close its descriptor and then lose
    // it.
    if (this != &other) {
      if (fd_ >= 0 && owned_) ::close(fd_);
      fd_ = other.fd_;
      owned_ = other.owned_;
      other.fd_ = -1;
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0 && owned_) ::close(fd_);
  }
  int get() const { return fd_; }
  // The caller takes over closing the descriptor; this object's destructor then does nothing.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  bool ok() const { return fd_ >= 0; }
  bool owned() const { return owned_; }

 private:
  int fd_;
  bool owned_ = true;
};

}  // namespace

// The directories a SameDirectories scope keeps: a few, the oldest dropped.
struct SameDirectories::Kept {
  // What open_parent looks up: the anchor, a NUL, and the directory part below it.
  std::string key;
  std::string dir;  // the directory's whole path, as the system names it
  // Owned by the scope, which closes it when the entry is dropped or the scope ends.
  int fd;
};

// Reaches the private lists of the scopes on behalf of the file functions. Each list runs from the
// least to the most recently used entry, which is what lets keep drop from the front.
struct SameDirectoriesAccess {
  static constexpr std::size_t kMost = 4;
  // The top of this thread's stack of scopes, null when there is none; outer_ links each scope to
  // the next one out.
  static thread_local SameDirectories* innermost;
  static SameDirectories* current() { return innermost; }
  // The most recently used are kept longest: a hit moves to the back.
  static int find(SameDirectories& scope, const std::string& key) {
    for (auto it = scope.kept_.begin(); it != scope.kept_.end(); ++it) {
      if ((*it)->key == key) {
        // The pointer is saved first, because erasing makes the iterator invalid.
        SameDirectories::Kept* const hit = *it;
        scope.kept_.erase(it);
        scope.kept_.push_back(hit);
        return hit->fd;
      }
    }
    return -1;
  }
  // The kept directory whose whole path is `dir`, in this scope or an outer
  // one: -1 when none.
  static int find_dir(std::string_view dir) {
    // Searches outwards from the innermost scope. A hit moves to the back of its own scope's list
    // and does not change scope.
    for (SameDirectories* scope = innermost; scope != nullptr; scope = scope->outer_) {
      for (auto it = scope->kept_.begin(); it != scope->kept_.end(); ++it) {
        if ((*it)->dir == dir) {
          SameDirectories::Kept* const hit = *it;
          scope->kept_.erase(it);
          scope->kept_.push_back(hit);
          return hit->fd;
        }
      }
    }
    return -1;
  }
  // Takes ownership of `fd`. With four entries already kept, the one unused for longest is closed
  // and removed first, so a fifth directory ends any loan of that descriptor.
  static void keep(SameDirectories& scope, std::string key, std::string dir, int fd) {
    if (scope.kept_.size() >= kMost) {
      ::close(scope.kept_.front()->fd);
      delete scope.kept_.front();
      scope.kept_.erase(scope.kept_.begin());
    }
    scope.kept_.push_back(new SameDirectories::Kept{std::move(key), std::move(dir), fd});
  }
};

thread_local SameDirectories* SameDirectoriesAccess::innermost = nullptr;

SameDirectories::SameDirectories() : outer_(SameDirectoriesAccess::innermost) {
  SameDirectoriesAccess::innermost = this;
}

SameDirectories::~SameDirectories() {
  // Puts the enclosing scope back on top before this one's descriptors are closed, so lookups no
  // longer reach them.
  SameDirectoriesAccess::innermost = outer_;
  for (Kept* kept : kept_) {
    ::close(kept->fd);
    delete kept;
  }
}

namespace {

// Builds, for example, "cannot open /a/b: No such file or directory". The error number is passed
// in, because errno may have changed by the time the message is made.
Error sys_error(std::string_view what, const Place& place, int err) {
  return Error{std::string(what) + " " + (place.anchor / place.below).string() + ": " + std::strerror(err)};
}

bool is_bad_component(const stdfs::path& part) {
  const auto& text = part.native();
  return text.empty() || text == "." || text == "..";
}

Fd walk_to_parent(const Place& place, bool create, int& err);

// The parent directory of the place's final component, every step taken
// without following a link; `create` makes missing steps. Within a
// SameDirectories scope, a directory reached before is reused (lent, not
// copied), and one reached now is kept for later; the anchor itself, when a
// scope keeps it, is walked from instead of being opened again.
Fd open_parent(const Place& place, bool create, int& err) {
  SameDirectories* const scope = SameDirectoriesAccess::current();
  // With `create` the walk has to visit each step to make what is missing, so the kept directories
  // are neither used nor added to.
  if (scope == nullptr || create) return walk_to_parent(place, create, err);
  // The texts alone: a path object splits itself into components whenever
  // it is made, and this runs for every file a listing reads.
  const std::string& anchor = place.anchor.native();
  const std::string& below = place.below.native();
  const auto slash = below.rfind('/');
  const std::string_view below_dir =
      slash == std::string::npos ? std::string_view() : std::string_view(below).substr(0, slash);
  // For anchor "/a" and below "b/c" the key is "/a", NUL, "b". A path cannot contain NUL, so
  // anchor "/a/b" with below "c" gets a different key. The two differ in meaning as well: links in
  // the anchor are followed, links below it are not.
  std::string key = anchor;
  key.push_back('\0');
  key += below_dir;
  if (const int kept = SameDirectoriesAccess::find(*scope, key); kept >= 0) return Fd::borrowed(kept);
  Fd dir = walk_to_parent(place, create, err);
  if (dir.ok()) {
    // An owned descriptor is handed to the scope. A borrowed one is the kept anchor itself, with
    // no directory below it; it already has an entry that will close it, so the new entry needs a
    // duplicate of its own.
    const int fd = dir.owned() ? dir.release() : ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
    // Only the duplication can fail here. The borrowed descriptor still works for this call; it is
    // just not kept under the new key.
    if (fd < 0) return dir;
    std::string whole = anchor;
    if (!below_dir.empty()) {
      // find_dir compares plain text, so the separator must not be doubled: "/" and "p" give "/p",
      // "/a" and "p" give "/a/p".
      if (whole.empty() || whole.back() != '/') whole.push_back('/');
      whole += below_dir;
    }
    SameDirectoriesAccess::keep(*scope, std::move(key), std::move(whole), fd);
    return Fd::borrowed(fd);
  }
  return dir;
}

Fd walk_to_parent(const Place& place, bool create, int& err) {
  // Looks for the anchor by its whole path in this scope and the outer ones, so a directory kept
  // by an outer scope saves opening it again.
  const int kept_anchor = create ? -1 : SameDirectoriesAccess::find_dir(place.anchor.native());
  Fd dir = kept_anchor >= 0 ? Fd::borrowed(kept_anchor)
                            : Fd(::open(place.anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) {
    err = errno;
    return dir;
  }
  const stdfs::path parent = place.below.parent_path();
  // Covers the directories between the anchor and the last name; for "a/b/c" it steps through "a"
  // and "b". With no directory part, the anchor is returned.
  for (const auto& part : parent) {
    if (is_bad_component(part)) {
      err = EINVAL;
      return Fd();
    }
    // Creation is tried without looking first, so another process making the same directory at the
    // same moment does no harm. EEXIST says nothing about what is there; the openat below refuses
    // a link or a file.
    if (create && ::mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
      err = errno;
      return Fd();
    }
    Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) {
      err = errno;
      return next;
    }
    // Closes the directory of the previous step if it was owned; a borrowed anchor stays open for
    // its scope.
    dir = std::move(next);
  }
  return dir;
}

// Sets `err` on a bad name but does not clear it otherwise, so an error from open_parent survives
// this call. A path ending in '/' has an empty last name and is refused with EINVAL.
std::string final_name(const Place& place, int& err) {
  const std::string& below = place.below.native();
  const auto slash = below.rfind('/');
  std::string name = slash == std::string::npos ? below : below.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") err = EINVAL;
  return name;
}

// Opens a regular file without following a link and without blocking;
// `st` receives what the file was when opened.
Fd open_regular_at(int dir, const std::string& name, int flags, int& err, struct stat& st) {
  // O_NONBLOCK keeps the open from waiting for the other end of a pipe; the fstat check then turns
  // the pipe away. The mode counts only when `flags` has O_CREAT, and the creation mask reduces
  // it.
  Fd fd(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd.ok()) {
    err = errno;
    return fd;
  }
  // Asks the descriptor rather than the name, so a rename in between cannot swap the file that was
  // checked.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    err = EINVAL;
    return Fd();
  }
  return fd;
}

Fd open_regular_at(int dir, const std::string& name, int flags, int& err) {
  struct stat st {};
  return open_regular_at(dir, name, flags, err, st);
}

// write may accept fewer bytes than offered: if 4096 of 10000 are taken, the next round offers the
// remaining 5904. An interrupted call is repeated.
bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool remove_tree_at(int parent, const char* name, int depth);

bool empty_directory_at(int dir, int depth) {
  // The stream closes its descriptor at closedir, so it gets a duplicate; `dir` must stay open for
  // the removals that follow.
  Fd listing(::dup(dir));
  if (!listing.ok()) return false;
  DIR* stream = ::fdopendir(listing.get());
  if (stream == nullptr) return false;
  listing.release();  // the stream owns the descriptor now
  // The names are gathered before anything is removed, because removing entries during readdir
  // leaves open which ones it still returns.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(stream);
  bool all = true;
  // The removal stands before `&& all`, so the remaining names are still tried after one has
  // failed.
  for (const auto& name : names) all = remove_tree_at(dir, name.c_str(), depth + 1) && all;
  return all;
}

// The result tells whether the entry itself is gone. A link is not a directory here, so unlinkat
// removes the link and its target is not entered.
bool remove_tree_at(int parent, const char* name, int depth) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent, name, 0) == 0;
  // The top entry has depth 0. A directory beyond the limit stays, and so do the directories above
  // it, since they are not empty.
  if (depth > kMaxTreeDepth) return false;
  Fd dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) return false;
  // The result is not needed: if anything is left inside, removing the directory on the next line
  // fails.
  empty_directory_at(dir.get(), depth);
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

}  // namespace

EntryKind entry_kind(const Place& place) {
  int err = 0;
  const Fd dir = open_parent(place, false, err);
  const std::string name = final_name(place, err);
  // A bad name sets `err` even when the parent was opened, so both have to be tested.
  if (!dir.ok() || err != 0) return EntryKind::Absent;
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::Absent;
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
  if (S_ISREG(st.st_mode)) return EntryKind::Regular;
  return EntryKind::Other;
}

Result<std::string> read_regular(const Place& place, std::size_t cap) {
  int err = 0;
  const Fd dir = open_parent(place, false, err);
  const std::string name = final_name(place, err);
  if (!dir.ok() || err != 0) return std::unexpected(sys_error("cannot open", place, err));
  struct stat st {};
  const Fd fd = open_regular_at(dir.get(), name, O_RDONLY, err, st);
  if (!fd.ok()) return std::unexpected(sys_error("cannot open", place, err));
  // The size when opened serves only to recognise the end early; the limit is enforced on the
  // bytes actually read.
  const auto size_at_open = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sys_error("cannot read", place, errno));
    if (n == 0) return content;
    // Tested before appending, so `content` never exceeds `cap`. With a cap of 20000, reads of
    // 16384 and 5000 bytes fail at 21384; a file of exactly 20000 bytes passes.
    if (content.size() + static_cast<std::size_t>(n) > cap) return std::unexpected(sys_error("too large:", place, EFBIG));
    content.append(buffer, static_cast<std::size_t>(n));
    // A regular file reads short only at its end: once that is as far as
    // it reached when opened, there is nothing more to ask for.
    if (static_cast<std::size_t>(n) < sizeof buffer && content.size() >= size_at_open) return content;
  }
}

KeptOpen::~KeptOpen() {
  for (const std::intptr_t fd : handles_) ::close(static_cast<int>(fd));
}

Result<std::optional<FileHead>> read_head(const Place& place, std::size_t count, KeptOpen* kept) {
  int err = 0;
  const Fd dir = open_parent(place, false, err);
  const std::string name = final_name(place, err);
  // A missing directory on the way counts as nothing there, like a missing file. Other causes,
  // such as a link on the way, are errors.
  if (!dir.ok() && err == ENOENT) return std::optional<FileHead>();
  if (!dir.ok() || err != 0) return std::unexpected(sys_error("cannot open", place, err));
  struct stat st {};
  Fd fd = open_regular_at(dir.get(), name, O_RDONLY, err, st);
  if (!fd.ok() && err == ENOENT) return std::optional<FileHead>();
  if (!fd.ok()) return std::unexpected(sys_error("cannot open", place, err));
  FileHead head;
  // These values come from the fstat of the opened descriptor, so they describe the same file the
  // bytes are read from.
  head.volume = static_cast<std::uint64_t>(st.st_dev);
  head.index = static_cast<std::uint64_t>(st.st_ino);
  head.size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  head.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  // Grown as the file turns out longer: a small file costs a small buffer.
  head.bytes.resize(std::min<std::size_t>(count, std::max<std::size_t>(16384, head.size + 1)));
  // The buffer was made one byte longer than the file where `count` allows: a file of 20000 bytes
  // gets 20001, so the first full read comes back short and shows the end without another call.
  std::size_t got = 0;
  bool at_end = false;
  while (got < count) {
    // Reached when the file has grown since it was opened; the buffer doubles but does not pass
    // `count`.
    if (got == head.bytes.size()) head.bytes.resize(std::min(count, 2 * head.bytes.size()));
    const std::size_t asked = head.bytes.size() - got;
    const ssize_t n = ::read(fd.get(), head.bytes.data() + got, asked);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sys_error("cannot read", place, errno));
    if (n == 0) {
      at_end = true;
      break;
    }
    got += static_cast<std::size_t>(n);
    // A regular file reads short only at its end: once that is as far as
    // it reached when opened, there is nothing more to ask for.
    if (static_cast<std::size_t>(n) < asked && got >= head.size) {
      at_end = true;
      break;
    }
  }
  // Cuts off the unused rest of the buffer, so `bytes` holds just what was read.
  head.bytes.resize(got);
  if (at_end || got < count) {
    head.whole = true;
  } else if (head.size > count) {
    head.whole = false;
  } else {
    // Exactly `count` bytes were read and the size at opening gave no more, but the file may have
    // grown since. Reading one further byte settles it: 0 means the end.
    char more = 0;
    ssize_t n = 0;
    do n = ::read(fd.get(), &more, 1);
    while (n < 0 && errno == EINTR);
    head.whole = n == 0;
  }
  // Releasing keeps the descriptor out of reach of Fd's destructor; from here KeptOpen closes it.
  if (kept != nullptr) kept->keep(fd.release());
  return std::optional<FileHead>(std::move(head));
}

Result<void> write_regular(const Place& place, std::string_view content) {
  int err = 0;
  const Fd dir = open_parent(place, false, err);
  const std::string name = final_name(place, err);
  if (!dir.ok() || err != 0) return std::unexpected(sys_error("cannot write", place, err));
  // O_TRUNC is left out so that nothing is cut before open_regular_at has found a regular file;
  // ftruncate does it afterwards. The file is rewritten in place, so a reader may meet it empty or
  // half written; replace_regular avoids that.
  const Fd fd = open_regular_at(dir.get(), name, O_WRONLY | O_CREAT, err);
  if (!fd.ok()) return std::unexpected(sys_error("cannot write", place, err));
  if (::ftruncate(fd.get(), 0) != 0 || !write_all(fd.get(), content)) {
    return std::unexpected(sys_error("cannot write", place, errno));
  }
  return {};
}

Result<void> replace_regular(const Place& place, std::string_view content, const ReplaceRules& rules) {
  int err = 0;
  const Fd dir = open_parent(place, false, err);
  const std::string name = final_name(place, err);
  if (!dir.ok() || err != 0) return std::unexpected(sys_error("cannot replace", place, err));
  struct stat old {};
  // Looks at the entry itself, so a link counts as a link. Without `regular_only`, the rename
  // replaces the link and leaves its target alone.
  const bool had_old = ::fstatat(dir.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  const bool keep = had_old && S_ISREG(old.st_mode);
  if (had_old && !keep && rules.regular_only) {
    return std::unexpected(Error{"cannot replace " + (place.anchor / place.below).string() + ": not a regular file"});
  }
  // The temporary file lies in the same directory because a rename is atomic only within one file
  // system. O_EXCL below makes a name already in use an error instead of reusing that file.
  const std::string temp = "." + name + ".tmp-" + std::to_string(std::random_device{}());
  // When a file is replaced, the new one starts closed to others and receives the old permissions
  // further down, before any content is in it.
  const mode_t created = keep || rules.owner_only_when_new ? 0600 : 0666;
  Fd fd(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, created));
  if (!fd.ok()) return std::unexpected(sys_error("cannot replace", place, errno));
  bool written = true;
  if (keep) {
    // Carries over the nine permission bits; the set-user-id, set-group-id and sticky bits are
    // dropped.
    mode_t mode = old.st_mode & 0777;
    // With the same owner and group as this process there is normally nothing to change, so the
    // calls that may be refused are skipped.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      const bool owner_kept = ::fchown(fd.get(), old.st_uid, old.st_gid) == 0;
      if (!owner_kept && rules.keep_owner) {
        // Saved before the clean-up, since unlinkat may change errno.
        const int cause = errno;
        ::unlinkat(dir.get(), temp.c_str(), 0);
        return std::unexpected(Error{"cannot replace " + (place.anchor / place.below).string() +
                                     " keeping its owner (user " + std::to_string(old.st_uid) + ", group " +
                                     std::to_string(old.st_gid) + "): " + std::strerror(cause)});
      }
      // Second choice when the owner cannot be given: -1 leaves the owner as it is and changes the
      // group alone. If that fails too, the group bits go: 0660 becomes 0600, and 0644 becomes
      // 0604.
      if (!owner_kept && ::fchown(fd.get(), static_cast<uid_t>(-1), old.st_gid) != 0) {
        mode &= ~static_cast<mode_t>(S_IRWXG);  // another group would get the old group's access
      }
    }
    // fchmod is not subject to the creation mask, so the mode is set exactly.
    written = ::fchmod(fd.get(), mode) == 0;
  }
  // The order matters: permissions, content, flush, and then the rename below, so the new name
  // does not appear before the content is written. A failed step skips the later ones.
  written = written && write_all(fd.get(), content) && (!rules.flush || ::fsync(fd.get()) == 0);
  const int write_err = errno;
  if (!written || ::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
    // The cause is chosen before unlinkat can overwrite errno: the rename's error if the writing
    // went well, otherwise the one saved above.
    const int cause = written ? errno : write_err;
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return std::unexpected(sys_error("cannot replace", place, cause));
  }
  return {};
}

bool remove_non_directory(const Place& place) {
  int err = 0;
  const Fd dir = open_parent(place, false, err);
  const std::string name = final_name(place, err);
  if (!dir.ok() || err != 0) return false;
  return ::unlinkat(dir.get(), name.c_str(), 0) == 0;  // fails with EISDIR on a directory
}

bool remove_tree(const Place& place) {
  int err = 0;
  const Fd dir = open_parent(place, false, err);
  const std::string name = final_name(place, err);
  if (!dir.ok() || err != 0) return false;
  return remove_tree_at(dir.get(), name.c_str(), 0);
}

Result<void> make_directories(const Place& place) {
  int err = 0;
  const Fd dir = open_parent(place, true, err);
  const std::string name = final_name(place, err);
  if (!dir.ok() || err != 0) return std::unexpected(sys_error("cannot create", place, err));
  // An existing entry is accepted for now, so repeated or simultaneous calls succeed; the check
  // below makes sure that it is a directory and not a link to one.
  if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
    return std::unexpected(sys_error("cannot create", place, errno));
  }
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(sys_error("cannot create", place, ENOTDIR));
  }
  return {};
}

Result<std::vector<stdfs::path>> list_names(const Place& place) {
  int err = 0;
  const Fd parent = open_parent(place, false, err);
  const std::string name = final_name(place, err);
  if (!parent.ok() || err != 0) return std::unexpected(sys_error("cannot list", place, err));
  const int fd = ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_error("cannot list", place, errno));
  // On success the stream owns `fd`, and closedir closes it; until then it has to be closed by
  // hand.
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    ::close(fd);
    return std::unexpected(sys_error("cannot list", place, errno));
  }
  std::vector<stdfs::path> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string text = entry->d_name;
    if (text != "." && text != "..") names.emplace_back(text);
  }
  ::closedir(stream);
  return names;
}

Result<std::vector<DirEntry>> list_entries(const Place& place) {
  int err = 0;
  const Fd parent = open_parent(place, false, err);
  const std::string name = final_name(place, err);
  if (!parent.ok() || err != 0) return std::unexpected(sys_error("cannot list", place, err));
  const int fd = ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_error("cannot list", place, errno));
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    ::close(fd);
    return std::unexpected(sys_error("cannot list", place, errno));
  }
  std::vector<DirEntry> entries;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string text = entry->d_name;
    if (text == "." || text == "..") continue;
    // Pipes, sockets and devices match no case below and keep this value.
    EntryKind kind = EntryKind::Other;
    switch (entry->d_type) {
      case DT_DIR: kind = EntryKind::Directory; break;
      case DT_REG: kind = EntryKind::Regular; break;
      case DT_LNK: kind = EntryKind::Link; break;
      // Some file systems do not give the type in the listing, so this entry is examined itself,
      // relative to the open directory. One that vanished in the meantime is listed as Absent.
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          kind = EntryKind::Absent;
        } else if (S_ISLNK(st.st_mode)) {
          kind = EntryKind::Link;
        } else if (S_ISDIR(st.st_mode)) {
          kind = EntryKind::Directory;
        } else if (S_ISREG(st.st_mode)) {
          kind = EntryKind::Regular;
        }
        break;
      }
      default: break;
    }
    entries.push_back({stdfs::path(text), kind});
  }
  ::closedir(stream);
  return entries;
}

std::optional<std::chrono::system_clock::time_point> modified_at(const Place& place) {
  int err = 0;
  const Fd dir = open_parent(place, false, err);
  const std::string name = final_name(place, err);
  if (!dir.ok() || err != 0) return std::nullopt;
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  // Links, pipes and devices give no time.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::nullopt;
  const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  // The system clock may count in coarser steps than nanoseconds; the cast then cuts off the rest.
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

// The mask applies to the whole process and to later creations: 0666 becomes 0600 and 0777 becomes
// 0700. Existing files keep their permissions, and so does a mode set with fchmod in
// replace_regular.
void create_private_by_default() { ::umask(077); }

std::optional<bool> open_to_others(const Place& place) {
  int err = 0;
  const Fd dir = open_parent(place, false, err);
  const std::string name = final_name(place, err);
  if (!dir.ok() || err != 0) return std::nullopt;
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  // 0600 gives false; 0640 gives true because the group may read.
  return (st.st_mode & 077) != 0;
}

namespace {

// The kept directory `path` is directly in, and its name there; false when
// there is none (or the name is no plain name).
bool in_kept(const char* path, int& dir, const char*& name) {
  if (path == nullptr || SameDirectoriesAccess::current() == nullptr) return false;
  const char* slash = std::strrchr(path, '/');
  // Needs a directory part and a name: "/a/b/c.db" splits into "/a/b" and "c.db", while "/c.db",
  // "c.db" and "/a/" are left to the call by path.
  if (slash == nullptr || slash == path || slash[1] == '\0') return false;
  name = slash + 1;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  // Compares text, so a path with another spelling of the directory, such as a doubled '/', finds
  // nothing. `dir` is borrowed from the scope and must not be closed by the caller.
  dir = SameDirectoriesAccess::find_dir(std::string_view(path, static_cast<std::size_t>(slash - path)));
  return dir >= 0;
}

// Both branches return what the system call returned and leave errno as it set it, so the caller
// sees ordinary open behaviour. The other calls below do the same.
int kept_open(const char* path, int flags, int mode) {
  int dir = -1;
  const char* name = nullptr;
  if (in_kept(path, dir, name)) return ::openat(dir, name, flags, static_cast<mode_t>(mode));
  return ::open(path, flags, static_cast<mode_t>(mode));
}

int kept_stat(const char* path, struct stat* st) {
  int dir = -1;
  const char* name = nullptr;
  // The flag 0 follows a link in the last position, as stat does; kept_lstat passes
  // AT_SYMLINK_NOFOLLOW instead.
  if (in_kept(path, dir, name)) return ::fstatat(dir, name, st, 0);
  return ::stat(path, st);
}

int kept_lstat(const char* path, struct stat* st) {
  int dir = -1;
  const char* name = nullptr;
  if (in_kept(path, dir, name)) return ::fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW);
  return ::lstat(path, st);
}

int kept_access(const char* path, int mode) {
  int dir = -1;
  const char* name = nullptr;
  // The flag 0 checks with the real user and group ids, as access does.
  if (in_kept(path, dir, name)) return ::faccessat(dir, name, mode, 0);
  return ::access(path, mode);
}

int kept_unlink(const char* path) {
  int dir = -1;
  const char* name = nullptr;
  // Without AT_REMOVEDIR a directory is refused, as with unlink.
  if (in_kept(path, dir, name)) return ::unlinkat(dir, name, 0);
  return ::unlink(path);
}

using AnyCall = void (*)();

// The table stores the functions without their types. A caller has to cast each one back to the
// signature declared above before calling it, so a changed parameter list must be matched there.
const PathCall kKeptCalls[] = {
    {"open", reinterpret_cast<AnyCall>(&kept_open)},
    {"stat", reinterpret_cast<AnyCall>(&kept_stat)},
    {"lstat", reinterpret_cast<AnyCall>(&kept_lstat)},
    {"access", reinterpret_cast<AnyCall>(&kept_access)},
    {"unlink", reinterpret_cast<AnyCall>(&kept_unlink)},
};

}  // namespace

// The span points to a constant array that lives as long as the program, so it can be kept.
std::span<const PathCall> calls_relative_to_kept_directories() { return kKeptCalls; }

bool in_kept_directory(std::string_view path) {
  // A relative path is answered with false at once, without a look at the scopes.
  if (path.empty() || path.front() != '/') return false;
  // in_kept needs text ending in NUL, which a string_view does not promise. A hit also marks the
  // directory as the most recently used.
  const std::string text(path);
  int dir = -1;
  const char* name = nullptr;
  return in_kept(text.c_str(), dir, name);
}

}  // namespace lumo::platform
