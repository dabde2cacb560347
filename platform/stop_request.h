// The operating system's requests to stop a console program: SIGTERM and
// SIGINT on POSIX; Ctrl+C, Ctrl+Break, the console window's close, log-off
// and shut-down on Windows.
//
// Thread-safety: every function may be called from any thread.
#ifndef VT_PLATFORM_STOP_REQUEST_H_
#define VT_PLATFORM_STOP_REQUEST_H_

namespace vt {

// Catches the requests from now on (idempotent). A request only sets a flag;
// the program decides when to stop.
void InstallStopRequestHandlers();

bool StopRequested();

// Waits up to `timeout_ms` (negative: no limit) for a request; true once
// one has arrived.
bool WaitForStopRequest(int timeout_ms);

// Tells the handlers that the program has finished cleaning up. Windows
// ends a process as soon as its console close handler returns, so that
// handler waits for this (at most a few seconds, within the system's own
// limit) before it returns.
void ReportStopped();

// Raises a request as the system would (for tests).
void RequestStop();

}  // namespace vt

#endif  // VT_PLATFORM_STOP_REQUEST_H_
