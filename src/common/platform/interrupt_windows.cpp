#include <windows.h>

#include <atomic>

#include "common/platform/interrupt.hpp"

namespace lumo::platform {
namespace {

std::atomic<bool> g_stop{false};

// Runs on a thread of its own. For the close, logoff and shutdown events the
// system ends the process once the handler returns, so the handler gives the
// waiting loop a moment to clean up first.
BOOL WINAPI note_stop(DWORD event) {
  g_stop = true;
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) ::Sleep(1500);
  return TRUE;
}

}  // namespace

void catch_stop_requests() { ::SetConsoleCtrlHandler(note_stop, TRUE); }

bool stop_requested() { return g_stop; }

}  // namespace lumo::platform
