// run_until_asked ASK_FILE ERR_LOG PROGRAM [ARGS...]
//
// For the scripts that test the Windows build under wine, which cannot ask a
// Windows program to end in order: a POSIX signal to a wine process ends it
// at once. Runs PROGRAM with a console of its own (no window), its standard
// input the null device, its standard output and error appended to ERR_LOG.
// Once ASK_FILE exists it sends a Ctrl-C on that console, the polite stop
// request the program takes as SIGTERM elsewhere. Exits with the program's
// status once it has ended, or 125 when it could not be started.

#include <windows.h>

#include <string>

#include "common/platform/wide_windows.hpp"
#include "support/process_start_windows.hpp"

namespace {

BOOL WINAPI ignore_console_event(DWORD) { return TRUE; }

bool exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 125;
  const std::wstring ask = lumo::platform::to_wide(argv[1]);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE log = ::CreateFileW(lumo::platform::to_wide(argv[2]).c_str(), FILE_APPEND_DATA,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
  const HANDLE none = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE || none == INVALID_HANDLE_VALUE) return 125;

  using lumo::testing_support::quoted_argument;
  std::wstring line = quoted_argument(lumo::platform::to_wide(argv[3]));
  for (int i = 4; i < argc; ++i) line += L" " + quoted_argument(lumo::platform::to_wide(argv[i]));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = none;
  startup.hStdOutput = log;
  startup.hStdError = log;
  PROCESS_INFORMATION info{};
  if (!lumo::testing_support::create_process([&] {
        return ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                                &startup, &info);
      })) {
    return 125;
  }
  ::CloseHandle(info.hThread);

  bool asked = false;
  while (::WaitForSingleObject(info.hProcess, 50) == WAIT_TIMEOUT) {
    if (asked || !exists(ask)) continue;
    asked = true;
    // Attached to the program's console, this process takes part in the
    // Ctrl-C it sends: it ignores it.
    ::SetConsoleCtrlHandler(ignore_console_event, TRUE);
    ::FreeConsole();
    if (::AttachConsole(info.dwProcessId)) {
      ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
      ::FreeConsole();
    }
  }
  DWORD code = 125;
  ::GetExitCodeProcess(info.hProcess, &code);
  return static_cast<int>(code);
}
