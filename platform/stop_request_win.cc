#include <windows.h>

#include <atomic>
#include <mutex>

#include "platform/stop_request.h"

namespace vt {
namespace {

// The system gives a close handler about 5 s before it ends the process.
constexpr DWORD kCleanupWaitMs = 4500;

std::atomic<bool> requested{false};
HANDLE requested_event = nullptr;  // manual reset, lives as long as the process
HANDLE stopped_event = nullptr;

void MakeEvents() {
  static std::once_flag once;
  std::call_once(once, [] {
    requested_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    stopped_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  });
}

BOOL WINAPI OnConsoleEvent(DWORD type) {
  requested.store(true);
  if (requested_event) SetEvent(requested_event);
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // Returning lets the system end the process at once.
    if (stopped_event) WaitForSingleObject(stopped_event, kCleanupWaitMs);
  }
  return TRUE;
}

}  // namespace

void InstallStopRequestHandlers() {
  MakeEvents();
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool StopRequested() { return requested.load(); }

bool WaitForStopRequest(int timeout_ms) {
  MakeEvents();
  if (requested.load()) return true;
  if (requested_event)
    WaitForSingleObject(requested_event,
                        timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
  return requested.load();
}

void ReportStopped() {
  MakeEvents();
  if (stopped_event) SetEvent(stopped_event);
}

void RequestStop() {
  MakeEvents();
  requested.store(true);
  if (requested_event) SetEvent(requested_event);
}

}  // namespace vt
