#include <windows.h>

#include "installer/dynamic_library.h"
#include "platform/system_error.h"
#include "platform/text.h"

namespace vt {

std::unique_ptr<TDynamicLibrary> TDynamicLibrary::Load(const std::string& path,
                                                       std::string& error) {
  HMODULE module = LoadLibraryW(Utf8ToWide(path).c_str());
  if (!module) {
    const DWORD code = GetLastError();
    error = SystemErrorMessage(code) + " (" + std::to_string(code) + ")";
    return nullptr;
  }
  error.clear();
  return std::unique_ptr<TDynamicLibrary>(new TDynamicLibrary(module));
}

TDynamicLibrary::~TDynamicLibrary() { FreeLibrary(static_cast<HMODULE>(handle_)); }

void* TDynamicLibrary::Symbol(const char* name) const {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

std::string TDynamicLibrary::PrepwrightFileName() { return "Prepwright.dll"; }

}  // namespace vt
