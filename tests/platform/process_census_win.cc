/*
 * Fills a ProcessCensus on Windows from three separate sources. Handles come from the count the
 * system reports for the process or, when that call fails or reports 0, from this process's rows
 * in the system-wide handle table. Threads are counted in a toolhelp snapshot, and heap bytes are
 * the busy entries summed over a walk of every process heap. Each helper gives -1 when its source
 * cannot be read, and Describe prints that value as it stands.
 */
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <vector>

#include "tests/platform/process_census.h"

namespace vt {
namespace {

int64_t ThreadsOfThisProcess() {
  // A snapshot taken with process id 0 lists the threads of every process, so a row is counted
  // only when its owner is this process.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  const DWORD self = GetCurrentProcessId();
  int64_t n = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++n;
  }
  CloseHandle(snapshot);
  return n;
}

// Handles of this process in the system's handle table. Wine answers
// GetProcessHandleCount with 0; its table is complete.
int64_t HandlesInSystemTable() {
  using QuerySystemInformation = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
  const auto query = reinterpret_cast<QuerySystemInformation>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (!query) return -1;
  struct Entry {  // one row of SystemHandleInformation (16)
    ULONG owner_pid;
    BYTE object_type;
    BYTE flags;
    USHORT value;
    void* object;
    ULONG access;
  };
  constexpr LONG kLengthMismatch = static_cast<LONG>(0xC0000004);
  std::vector<unsigned char> buffer(1 << 16);
  LONG status;
  // While the query reports a length mismatch, the buffer grows to twice its size or to the needed
  // size plus 4096, whichever is larger: 64 KiB with 200000 needed becomes 204096. Past 64 MiB the
  // loop stops, and the mismatch status, being negative, gives -1.
  for (;;) {
    ULONG needed = 0;
    status = query(16, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status != kLengthMismatch || buffer.size() > (64u << 20)) break;
    buffer.resize(std::max<size_t>(buffer.size() * 2, needed + 4096));
  }
  if (status < 0) return -1;
  const ULONG rows = *reinterpret_cast<const ULONG*>(buffer.data());
  // The row count sits at the start of the buffer and the rows begin one pointer width in.
  const auto* entry = reinterpret_cast<const Entry*>(buffer.data() + sizeof(void*));
  const DWORD self = GetCurrentProcessId();
  int64_t n = 0;
  for (ULONG i = 0; i < rows; ++i) {
    if (entry[i].owner_pid == self) ++n;
  }
  return n;
}

// Busy bytes over every heap of the process (the C runtime's among them).
int64_t HeapBytesInUse() {
  std::vector<HANDLE> heaps(64);
  DWORD count = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
  // When more heaps exist than slots, the call returns the full count; the second call gets 16
  // spare slots for heaps made in between.
  if (count > heaps.size()) {
    heaps.resize(count + 16);
    count = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
  }
  if (count == 0 || count > heaps.size()) return -1;
  int64_t busy = 0;
  for (DWORD i = 0; i < count; ++i) {
    // A heap that cannot be locked is skipped rather than walked while other threads may change
    // it.
    if (!HeapLock(heaps[i])) continue;
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heaps[i], &entry)) {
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
  if (GetProcessHandleCount(GetCurrentProcess(), &handles) && handles > 0)
    c.handles = handles;
  else
    c.handles = HandlesInSystemTable();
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
