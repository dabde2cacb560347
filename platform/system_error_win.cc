/*
 * Reads and sets the Windows last-error value and turns a code into the system's message text as
 * UTF-8.
 */
#include <windows.h>

#include "platform/system_error.h"
#include "platform/text.h"

namespace vt {

uint32_t LastSystemError() { return GetLastError(); }
void SetLastSystemError(uint32_t code) { SetLastError(code); }

std::string SystemErrorMessage(uint32_t code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text;
  if (n && buffer) text.assign(buffer, n);
  if (buffer) LocalFree(buffer);
  // Trailing line breaks, spaces and periods are stripped and one period is added back, so "Access
  // is denied.\r\n" ends as "Access is denied.".
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.'))
    text.pop_back();
  // A code with no system text gets this fallback, which includes the number.
  if (text.empty()) return "System Error.  Code: " + std::to_string(code);
  return WideToUtf8(text) + ".";
}

}  // namespace vt
