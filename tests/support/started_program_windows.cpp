// Starting and ending programs for the reliability tests with the Win32 API
// (OS calls of the tests only). Windows has no signals: the polite stop is a
// Ctrl-C on a console, which the product's stop handling treats like SIGTERM.
// So that one program can be asked without the others, each started program
// gets a console of its own, without a window, and the Ctrl-C is sent on that
// console alone. A console of its own also stands in for the process group: nothing
// else takes a Ctrl-C from there. No process-id namespaces and no named pipes
// in the file system: `run_confined` and `make_fifo` make nothing.

#include <windows.h>

#include <array>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "common/platform/wide_windows.hpp"
#include "support/process_start_windows.hpp"
#include "support/started_program.hpp"

namespace lumo::testing_support {
namespace {

// The exit code of a program ended by `kill_now`.
constexpr UINT kKilledCode = 137;

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_ != nullptr) ::CloseHandle(h_);
  }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// An inheritable handle on `path` ("/dev/null" is the null device); the child
// is told to inherit it, and nothing else, through its handle list.
HANDLE open_for_child(const std::string& path, bool write) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const bool null_device = path == "/dev/null";
  const std::wstring name = null_device ? L"NUL" : platform::to_wide(path);
  const DWORD how = null_device ? OPEN_EXISTING : (write ? CREATE_ALWAYS : OPEN_EXISTING);
  return ::CreateFileW(name.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, how,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The test process takes part in the Ctrl-C it sends while it is attached to
// a program's console; it ignores every console event from then on.
BOOL WINAPI ignore_console_event(DWORD) { return TRUE; }

std::mutex& console_lock() {
  static std::mutex lock;
  return lock;
}

Ended ended_from(HANDLE process, bool killed) {
  Ended e;
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return e;
  if (killed && code == kKilledCode) {
    e.killed = true;
  } else {
    e.exited = true;
    e.status = static_cast<int>(code);
  }
  return e;
}

}  // namespace

std::optional<Started> Started::start(const std::string& program, const std::vector<std::string>& args,
                                      const std::string& out_path, const std::string& err_path,
                                      const std::string& in_path) {
  const Handle in(open_for_child(in_path, false));
  const Handle out(open_for_child(out_path, true));
  const Handle err(open_for_child(err_path, true));
  if (in.get() == nullptr || out.get() == nullptr || err.get() == nullptr) return std::nullopt;

  std::array<HANDLE, 3> handles{in.get(), out.get(), err.get()};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string storage(size, '\0');
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return std::nullopt;
  const bool listed = ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                                  sizeof(HANDLE) * handles.size(), nullptr, nullptr);
  std::wstring line = quoted_argument(platform::to_wide(program));
  for (const std::string& arg : args) line += L" " + quoted_argument(platform::to_wide(arg));
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in.get();
  startup.StartupInfo.hStdOutput = out.get();
  startup.StartupInfo.hStdError = err.get();
  startup.lpAttributeList = list;
  PROCESS_INFORMATION info{};
  // CREATE_NO_WINDOW gives the program a console of its own. Not
  // CREATE_NEW_PROCESS_GROUP: a new group starts with Ctrl-C turned off, and
  // the console of its own already keeps others' Ctrl-C away. (Wine sends no
  // CTRL_BREAK_EVENT to a group at all.)
  const BOOL started = listed && create_process([&] {
                         return ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                                 CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                                 &startup.StartupInfo, &info);
                       });
  ::DeleteProcThreadAttributeList(list);
  if (!started) return std::nullopt;
  ::CloseHandle(info.hThread);
  return Started(static_cast<std::int32_t>(info.dwProcessId), info.hProcess);
}

Started::Started(Started&& other) noexcept
    : pid_(other.pid_),
      process_(std::exchange(other.process_, nullptr)),
      killed_(other.killed_),
      reaped_(other.reaped_),
      ended_(other.ended_) {
  other.reaped_ = true;
}

Started::~Started() {
  if (process_ == nullptr) return;
  if (!reaped_) {
    ::TerminateProcess(process_, kKilledCode);
    ::WaitForSingleObject(process_, 10000);
  }
  ::CloseHandle(process_);
}

bool Started::kill_now() {
  if (reaped_ || process_ == nullptr) return false;
  // The handle keeps the process id this program's until it is closed, so
  // nothing else can be ended here.
  const bool running = ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
  if (running && ::TerminateProcess(process_, kKilledCode)) killed_ = true;
  return running;
}

void Started::terminate() {
  if (reaped_ || process_ == nullptr) return;
  const std::lock_guard<std::mutex> hold(console_lock());
  static const bool ignoring = ::SetConsoleCtrlHandler(ignore_console_event, TRUE) != 0;
  (void)ignoring;
  // This process's own console, if any, is given up for good: the tests write
  // to their standard handles, never to a console.
  ::FreeConsole();
  if (::AttachConsole(static_cast<DWORD>(pid_))) {
    ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    ::FreeConsole();
  }
}

std::optional<Ended> Started::wait_within(int limit_ms) {
  if (!reaped_ && process_ != nullptr) {
    if (::WaitForSingleObject(process_, static_cast<DWORD>(limit_ms)) != WAIT_OBJECT_0) return std::nullopt;
    ended_ = ended_from(process_, killed_);
    reaped_ = true;
  }
  return ended_;
}

Ended Started::wait() {
  if (!reaped_ && process_ != nullptr) {
    ::WaitForSingleObject(process_, INFINITE);
    ended_ = ended_from(process_, killed_);
    reaped_ = true;
  }
  return ended_;
}

std::optional<ConfinedRun> run_confined(const std::string&, const std::vector<std::string>&, const std::string&,
                                        const std::string&) {
  return std::nullopt;
}

void sleep_us(long us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

bool make_fifo(const std::string&) { return false; }

bool early_kills_leave_console_hosts() { return true; }

}  // namespace lumo::testing_support
