#include <windows.h>
#include <tlhelp32.h>

#include "common/platform/process.hpp"
#include "common/platform/wide_windows.hpp"

namespace lumo::platform {
namespace {

// Closes a process handle when it goes out of scope.
struct ProcessHandle {
  HANDLE handle;
  explicit ProcessHandle(HANDLE h) : handle(h) {}
  ~ProcessHandle() {
    if (handle != nullptr) ::CloseHandle(handle);
  }
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  explicit operator bool() const { return handle != nullptr; }
};

}  // namespace

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

std::uint32_t parent_pid() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = ::GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  std::uint32_t parent = 0;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = static_cast<std::uint32_t>(entry.th32ParentProcessID);
      break;
    }
  }
  ::CloseHandle(snapshot);
  return parent;
}

std::optional<ProcessFacts> process_facts(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  std::optional<ProcessFacts> facts;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == pid) {
      facts = ProcessFacts{static_cast<std::uint32_t>(entry.th32ParentProcessID), from_wide(entry.szExeFile)};
      break;
    }
  }
  ::CloseHandle(snapshot);
  return facts;
}

// A process that has exited keeps its id while some handle to it stays open;
// such a process no longer runs and counts as not alive.
bool is_pid_alive(std::uint32_t pid) {
  if (pid == 0) return false;
  const ProcessHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  DWORD exit_code = 0;
  if (!::GetExitCodeProcess(process.handle, &exit_code)) return true;
  return exit_code == STILL_ACTIVE;
}

std::optional<std::chrono::system_clock::time_point> process_started_at(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const ProcessHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process.handle, &created, &exited, &kernel, &user)) return std::nullopt;
  // 100-nanosecond intervals since 1601-01-01; the Unix epoch is 11644473600 s later.
  const unsigned long long intervals =
      (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  const long long since_unix = static_cast<long long>(intervals / 10) - 11644473600LL * 1000000LL;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds(since_unix)));
}

std::chrono::microseconds process_start_precision() { return std::chrono::microseconds(15'625); }

std::chrono::microseconds file_time_lag() { return std::chrono::microseconds(15'625); }

// Windows has no signal a console program must answer; stopping goes straight
// to `terminate_process` once the grace period has passed.
bool request_exit(std::uint32_t) { return false; }

void terminate_process(std::uint32_t pid) {
  if (pid == 0) return;
  const ProcessHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  if (process) ::TerminateProcess(process.handle, 1);
}

unsigned usable_processors() {
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) == 0 || process_mask == 0) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? static_cast<unsigned>(info.dwNumberOfProcessors) : 1u;
  }
  unsigned count = 0;
  for (DWORD_PTR mask = process_mask; mask != 0; mask &= mask - 1) ++count;
  return count;
}

}  // namespace lumo::platform
