/*
 * Counts the process's open handles with the Win32 handle-count call and its threads from a thread
 * snapshot, each giving -1 when the call fails.
 */
#include <windows.h>
#include <tlhelp32.h>

#include "tests/transport/resource_count.h"

namespace vt::testing {

int OpenHandleCount() {
  DWORD count = 0;
  return GetProcessHandleCount(GetCurrentProcess(), &count) ? static_cast<int>(count) : -1;
}

int ThreadCount() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  int count = 0;
  const DWORD self = GetCurrentProcessId();
  // The snapshot lists the threads of every process, so only entries owned by this process id are
  // counted.
  for (BOOL ok = Thread32First(snapshot, &entry); ok; ok = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == self) ++count;
  CloseHandle(snapshot);
  return count;
}

}  // namespace vt::testing
