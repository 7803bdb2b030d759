#pragma once

// Facts about the platform the tests run on, for tests that hold only where
// the fact is true; such a test skips elsewhere with a message saying why.

#include <chrono>
#include <filesystem>

namespace lumo::testing_support {

// True where the default zet home comes from XDG_DATA_HOME and HOME; on
// Windows it comes from LOCALAPPDATA and USERPROFILE instead.
constexpr bool default_home_uses_xdg() {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

// True where an executable text file starting with "#!/bin/sh" can be started
// as a program (the tests' stand-in programs are such scripts).
constexpr bool can_run_shell_scripts() {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

// True where a loopback connection's peer user is always known (Linux's TCP
// tables); Windows names it through the peer's process, which wine may not.
constexpr bool knows_peer_users() {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

// True in the Windows build. Its tests run under wine, which closes a
// socket set to reset on close in order, as an orderly close.
constexpr bool closes_in_order_on_reset() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

// True where a process's resident memory can be read from /proc (Linux);
// under wine the path exists but names the wrong process table.
constexpr bool reads_resident_memory() {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

// True where files carry POSIX permission bits (a private file is 0600).
// Windows keeps access lists instead, and under wine a file made for its
// owner alone cannot be replaced or removed again, even by its owner.
constexpr bool files_have_permission_bits() {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

// True in a build under AddressSanitizer, which keeps freed memory in
// quarantine: resident memory grows with every allocation by design.
constexpr bool under_address_sanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// A test's bound on how long something may take. Under wine every program
// start, wait and wake-up costs several times what it costs natively, and the
// Windows stage keeps both cores busy with two tests at once: there a bound
// is three times as long. Native runs keep the bound itself.
constexpr std::chrono::milliseconds time_bound(std::chrono::milliseconds bound) {
#ifdef _WIN32
  return bound * 3;
#else
  return bound;
#endif
}

// True when a symbolic link to a directory can be made inside `dir` (the
// standard library of the Windows build cannot make one).
bool can_create_symlinks(const std::filesystem::path& dir);

// True when names in `dir` that differ only by case name different files
// (not so on the usual Windows file systems).
bool names_are_case_sensitive(const std::filesystem::path& dir);

}  // namespace lumo::testing_support
