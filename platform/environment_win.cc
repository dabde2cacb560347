/*
 * Reads and sets environment variables through the wide-character API, converting names and values
 * between UTF-8 and UTF-16.
 */
#include <windows.h>

#include <vector>

#include "platform/environment.h"
#include "platform/text.h"

namespace vt {

std::optional<std::string> GetEnv(const std::string& name) {
  const std::wstring w = Utf8ToWide(name);
  // With no buffer the call returns the size including the terminator, or 0 when the variable is
  // missing; the second call returns the length without the terminator.
  const DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::vector<wchar_t> buf(n);
  const DWORD got = GetEnvironmentVariableW(w.c_str(), buf.data(), n);
  return WideToUtf8(std::wstring(buf.data(), got));
}

void SetEnv(const std::string& name, const std::string& value) {
  // A null value pointer deletes the variable.
  SetEnvironmentVariableW(Utf8ToWide(name).c_str(),
                          value.empty() ? nullptr : Utf8ToWide(value).c_str());
}

uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

}  // namespace vt
