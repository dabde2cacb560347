#include <windows.h>

#include "platform/process_launch.h"
#include "platform/scoped_handle.h"
#include "platform/text.h"

namespace vt {

bool LaunchProcess(const std::string& command_line, const std::string& /*exe_path*/,
                   const std::string& current_dir, uint32_t& pid, uint32_t& error) {
  constexpr size_t kChars = 261;
  const std::wstring cmd = Utf8ToWide(command_line);
  if (cmd.size() >= kChars) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    error = GetLastError();
    return false;
  }
  // CreateProcessW may write into the command line, so it gets its own zeroed buffer.
  wchar_t buffer[kChars] = {};
  cmd.copy(buffer, cmd.size());
  const std::wstring dir = Utf8ToWide(current_dir);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessW(nullptr, buffer, nullptr, nullptr, FALSE, 0, nullptr,
                                 dir.empty() ? nullptr : dir.c_str(), &si, &pi);
  error = GetLastError();
  if (!ok) return false;
  pid = pi.dwProcessId;
  // Only the identifier is wanted: both handles go at once.
  ScopedKernelHandle thread(pi.hThread), process(pi.hProcess);
  return true;
}

}  // namespace vt
