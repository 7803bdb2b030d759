// Real child processes for liveness tests (the only OS calls of the tests).
// A child is this test program itself, created suspended: it exists and keeps
// its id until it is terminated, and never runs a line of the tests.

#include <windows.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/wide_windows.hpp"
#include "support/scratch_home.hpp"

namespace lumo::testing_support {
namespace {

std::wstring own_program() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size()) return path.substr(0, length);
    path.resize(path.size() * 2);
  }
}

// A suspended copy of this program; the caller owns both handles.
PROCESS_INFORMATION start_suspended_child() {
  const std::wstring program = own_program();
  std::wstring command_line = L"\"" + program + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info)) {
    return PROCESS_INFORMATION{};
  }
  return info;
}

// Handles of children that have exited. Windows gives a freed process id to
// the next process at once, which may be another test program running beside
// this one: a test that records the id of its dead child as "a pid that does
// not run" would make stop end that stranger. An id is not reused while a
// handle to its process is open, so these stay open until the program exits.
std::mutex exited_mutex;
std::vector<HANDLE> exited;

void end_child(PROCESS_INFORMATION& info) {
  ::TerminateProcess(info.hProcess, 1);
  ::WaitForSingleObject(info.hProcess, INFINITE);
  ::CloseHandle(info.hThread);
  {
    const std::lock_guard lock(exited_mutex);
    exited.push_back(info.hProcess);
  }
  info = PROCESS_INFORMATION{};
}

// The handles of the live children, by id: the header keeps only the id.
std::mutex children_mutex;
std::map<std::uint32_t, PROCESS_INFORMATION> children;

// Takes the child's handles out of the table; empty when it has none.
PROCESS_INFORMATION take_child(std::uint32_t pid) {
  const std::lock_guard lock(children_mutex);
  const auto found = children.find(pid);
  if (found == children.end()) return PROCESS_INFORMATION{};
  const PROCESS_INFORMATION info = found->second;
  children.erase(found);
  return info;
}

}  // namespace

void set_env(const char* name, std::optional<std::string> value) {
  const std::wstring wide_name = platform::to_wide(name);
  if (value) ::SetEnvironmentVariableW(wide_name.c_str(), platform::to_wide(*value).c_str());
  else ::SetEnvironmentVariableW(wide_name.c_str(), nullptr);
}

LiveChild::LiveChild() {
  const PROCESS_INFORMATION info = start_suspended_child();
  pid_ = static_cast<std::uint32_t>(info.dwProcessId);
  if (pid_ == 0) return;
  const std::lock_guard lock(children_mutex);
  children[pid_] = info;
}

LiveChild::~LiveChild() { kill_and_reap(); }

void LiveChild::kill_and_reap() {
  if (reaped_ || pid_ == 0) return;
  reaped_ = true;
  PROCESS_INFORMATION info = take_child(pid_);
  if (info.hProcess != nullptr) end_child(info);
}

bool LiveChild::wait_exited(int timeout_ms) {
  if (reaped_) return true;
  HANDLE process = nullptr;
  {
    const std::lock_guard lock(children_mutex);
    const auto found = children.find(pid_);
    if (found != children.end()) process = found->second.hProcess;
  }
  if (process == nullptr || ::WaitForSingleObject(process, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) {
    return false;
  }
  reaped_ = true;
  PROCESS_INFORMATION info = take_child(pid_);
  if (info.hProcess != nullptr) end_child(info);
  return true;
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

std::uint32_t reaped_pid() {
  PROCESS_INFORMATION info = start_suspended_child();
  const auto pid = static_cast<std::uint32_t>(info.dwProcessId);
  if (info.hProcess != nullptr) end_child(info);
  return pid;
}

namespace {

DWORD WINAPI do_nothing(LPVOID) { return 0; }

// The id of a thread started and ended at once; 0 when none could start.
std::uint32_t next_thread_id() {
  DWORD id = 0;
  const HANDLE thread = ::CreateThread(nullptr, 0, do_nothing, nullptr, 0, &id);
  if (thread == nullptr) return 0;
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
  return id;
}

}  // namespace

// Windows takes no request for an id. The id of an exited child is let go
// here by closing the handle kept for it. Wine then gives freed ids out again
// in the order they were freed, process and thread ids from one queue: a
// thread that gets `pid` puts it back at the end, and as many threads as the
// queue is long, less one, bring it to the front for the next program. The
// queue's length is counted between two threads that get `pid`. Another
// program starting meanwhile may still take it first.
bool hand_out_next(std::uint32_t pid) {
  {
    const std::lock_guard lock(exited_mutex);
    for (auto it = exited.begin(); it != exited.end(); ++it) {
      if (::GetProcessId(*it) != pid) continue;
      ::CloseHandle(*it);
      exited.erase(it);
      break;
    }
  }
  constexpr int kLongestQueue = 4096;
  int seen = -1;  // threads started since one got `pid`
  for (int started = 0; started < 2 * kLongestQueue; ++started) {
    const std::uint32_t id = next_thread_id();
    if (id == 0) return false;
    if (seen >= 0) ++seen;
    if (id != pid) continue;
    if (seen > 0) {
      for (int i = 1; i < seen; ++i) next_thread_id();
      return true;
    }
    seen = 0;
  }
  return true;  // another program holds it, or the system hands ids out otherwise
}

std::optional<double> reaped_children_cpu_seconds() { return std::nullopt; }

}  // namespace lumo::testing_support
