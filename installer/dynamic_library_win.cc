/*
 * Windows loading through LoadLibraryW and GetProcAddress; the module handle is stored as the
 * untyped handle_ and cast back for each call.
 */
#include <windows.h>

#include "installer/dynamic_library.h"
#include "platform/system_error.h"
#include "platform/text.h"

namespace vt {

std::unique_ptr<DynamicLibrary> DynamicLibrary::Load(const std::string& path, std::string& error) {
  // Converted to UTF-16 so paths outside the ANSI code page load.
  HMODULE module = LoadLibraryW(Utf8ToWide(path).c_str());
  if (!module) {
    const DWORD code = GetLastError();
    // The system's message, then the numeric code in parentheses.
    error = SystemErrorMessage(code) + " (" + std::to_string(code) + ")";
    return nullptr;
  }
  error.clear();
  return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(module));
}

DynamicLibrary::~DynamicLibrary() { FreeLibrary(static_cast<HMODULE>(handle_)); }

void* DynamicLibrary::Symbol(const char* name) const {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

std::string DynamicLibrary::PrepwrightFileName() { return "Prepwright.dll"; }

}  // namespace vt
