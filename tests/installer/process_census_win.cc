/*
 * Takes a count of this process's open handles, threads and busy heap bytes, for the load-cycle
 * tests to compare before and after a run. A thread or heap count that cannot be taken comes back
 * as -1, and the load test then skips its heap check. Describe turns a census into text for the
 * failure trace.
 */
#include <windows.h>
#include <tlhelp32.h>

#include <vector>

#include "tests/installer/process_census.h"

namespace vt {
namespace {

int64_t ThreadsOfThisProcess() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  const DWORD self = GetCurrentProcessId();
  int64_t n = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  // The snapshot lists the threads of every process on the system, so only those owned by this
  // process are counted.
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++n;
  }
  CloseHandle(snapshot);
  return n;
}

// Busy bytes over every heap of the process (the C runtime's among them).
int64_t HeapBytesInUse() {
  std::vector<HANDLE> heaps(64);
  DWORD count = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
  // GetProcessHeaps returns the count it needs even when the buffer is too small; the 16 spare
  // places allow for heaps created between the two calls.
  if (count > heaps.size()) {
    heaps.resize(count + 16);
    count = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
  }
  if (count == 0 || count > heaps.size()) return -1;
  int64_t busy = 0;
  for (DWORD i = 0; i < count; ++i) {
    // A heap that cannot be locked is skipped, and its blocks are not counted.
    if (!HeapLock(heaps[i])) continue;
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heaps[i], &entry)) {
      // Only blocks in use count; cbData is the data size of a block, without the heap's own
      // overhead.
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) busy += entry.cbData;
    }
    HeapUnlock(heaps[i]);
  }
  return busy;
}

}  // namespace

ProcessCensus TakeProcessCensus() {
  ProcessCensus c;
  DWORD handles = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &handles)) c.handles = handles;
  c.threads = ThreadsOfThisProcess();
  c.heap_bytes = HeapBytesInUse();
  return c;
}

// No leak checker runs on Windows builds.
bool LeakCheckerFindsLeaks() { return false; }

std::string Describe(const ProcessCensus& c) {
  return "handles " + std::to_string(c.handles) + ", threads " + std::to_string(c.threads) +
         ", heap bytes " + std::to_string(c.heap_bytes);
}

}  // namespace vt
