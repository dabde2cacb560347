// The process table: running processes with their image paths, liveness by
// identifier, and termination by identifier. Windows uses the process API;
// Linux reads /proc and uses signals (a terminated process there ends by
// SIGKILL, so its exit status is the signal, not the requested exit code).
//
// Thread-safety: every function may be called from any thread.
#ifndef VT_GUARD_PROCESS_UTILS_H_
#define VT_GUARD_PROCESS_UTILS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace vt {

struct ProcessEntry {
  std::string path;  // full image path (UTF-8)
  uint32_t pid = 0;
};
using ProcessList = std::vector<ProcessEntry>;

// Most process identifiers examined per call.
constexpr size_t kMaxProcessIds = 2048;

// Clears List, then adds one entry per process that could be opened and named,
// in the system's enumeration order. Identifiers 0 and 4 are never listed.
void GetProcessList(ProcessList& list);

bool IsProcessAlive(uint32_t pid);
bool IsProcessAlive(uint32_t pid, uint32_t& last_error);

// Full image path of the process; empty when it cannot be opened or named.
std::string GetProcessImagePath(uint32_t pid);

bool TerminateProcessById(uint32_t pid, uint32_t exit_code, uint32_t& last_error);
// Waits up to wait_ms for the process to end after terminating it (0 = no wait);
// the wait does not change the result.
bool TerminateProcessById(uint32_t pid, uint32_t exit_code, uint32_t wait_ms, uint32_t& last_error);

// Waits up to timeout_ms for the process to end; true with its exit code once
// it has. Linux reports no exit code for a process that is not our child, so
// exit_code is then 0xFFFFFFFF.
bool WaitForProcessExit(uint32_t pid, uint32_t timeout_ms, uint32_t& exit_code);

// Closes a system handle (a file descriptor on Linux); never throws. Null
// and the invalid handle value (-1) close nothing, so descriptor 0 cannot be
// closed through here.
void CloseHandleSafe(void* handle) noexcept;

}  // namespace vt

#endif  // VT_GUARD_PROCESS_UTILS_H_
