/*
 * Windows side of the process table, built on the process API. Each function opens the process by
 * identifier with only the rights it needs, and a scoped handle closes it. Image paths come from
 * QueryFullProcessImageNameW when kernel32 exports it, otherwise from the first module's file
 * name. OpenForQuery picks the access rights to match whichever of the two will be used.
 */
#include <windows.h>
#include <psapi.h>

#include <memory>

#include "guard/process_utils.h"
#include "platform/kernel32.h"
#include "platform/scoped_handle.h"
#include "platform/text.h"

namespace vt {
namespace {

using QueryFullProcessImageNameWFn = BOOL(WINAPI*)(HANDLE, DWORD, LPWSTR, PDWORD);

// Looked up once when the program's modules initialise (Windows Vista and
// later; the fallback reads the first module's file name).
const QueryFullProcessImageNameWFn g_query_image_name =
    Kernel32Function<QueryFullProcessImageNameWFn>("QueryFullProcessImageNameW");

constexpr DWORD kPathChars = 261;

// Tries the query function first, with size as an in/out character count; when it is absent or
// fails, falls back to module enumeration.
bool ImagePathOf(HANDLE process, std::wstring& path) {
  wchar_t buffer[kPathChars] = {};
  if (auto query = g_query_image_name) {
    DWORD size = kPathChars;
    if (query(process, 0, buffer, &size)) {
      path = buffer;
      return true;
    }
  }
  HMODULE first = nullptr;
  DWORD needed = 0;
  if (!EnumProcessModules(process, &first, sizeof first, &needed)) return false;
  if (GetModuleFileNameExW(process, first, buffer, kPathChars) == 0) return false;
  path = buffer;
  return true;
}

HANDLE OpenForQuery(DWORD pid) {
  // The fallback enumerates the target's modules and reads their names, which needs query and
  // memory-read rights instead of the limited query right.
  const DWORD access = g_query_image_name ? PROCESS_QUERY_LIMITED_INFORMATION
                                          : PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;
  return OpenProcess(access, FALSE, pid);
}

}  // namespace

void GetProcessList(ProcessList& list) {
  list.clear();
  std::vector<DWORD> ids(kMaxProcessIds, 0);
  DWORD bytes = 0;
  if (!EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes)) return;
  // EnumProcesses reports bytes written, not a count: 800 bytes means 200 identifiers.
  const size_t count = bytes / sizeof(DWORD);
  for (size_t i = 0; i < count; ++i) {
    const DWORD pid = ids[i];
    if (pid == 0 || pid == 4) continue;
    ScopedKernelHandle process(OpenForQuery(pid));
    if (!process) continue;
    std::wstring path;
    if (ImagePathOf(process.get(), path)) list.push_back({WideToUtf8(path), pid});
  }
}

std::string GetProcessImagePath(uint32_t pid) {
  ScopedKernelHandle process(OpenForQuery(pid));
  std::wstring path;
  if (!process || !ImagePathOf(process.get(), path)) return {};
  return WideToUtf8(path);
}

bool IsProcessAlive(uint32_t pid, uint32_t& last_error) {
  ScopedKernelHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
  // Taken straight after OpenProcess, so it describes that call.
  last_error = GetLastError();
  // A zero-time wait returns WAIT_TIMEOUT only while the process still runs; once the process has
  // ended, its handle is signalled.
  return process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

bool IsProcessAlive(uint32_t pid) {
  uint32_t ignored;
  return IsProcessAlive(pid, ignored);
}

bool TerminateProcessById(uint32_t pid, uint32_t exit_code, uint32_t wait_ms,
                          uint32_t& last_error) {
  ScopedKernelHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  last_error = GetLastError();
  if (!process) return false;
  if (!TerminateProcess(process.get(), exit_code)) {
    last_error = GetLastError();
    return false;
  }
  // The wait's outcome is ignored, so a process still ending after wait_ms still yields true.
  if (wait_ms != 0) WaitForSingleObject(process.get(), wait_ms);
  return true;
}

bool TerminateProcessById(uint32_t pid, uint32_t exit_code, uint32_t& last_error) {
  return TerminateProcessById(pid, exit_code, 0, last_error);
}

bool WaitForProcessExit(uint32_t pid, uint32_t timeout_ms, uint32_t& exit_code) {
  ScopedKernelHandle process(
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  // Fails on a time-out as well as when the process cannot be opened.
  if (!process || WaitForSingleObject(process.get(), timeout_ms) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return false;
  exit_code = code;
  return true;
}

void CloseHandleSafe(void* handle) noexcept {
  if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

}  // namespace vt
