/*
 * Looks up kernel32 exports by name through the module already mapped into the process, taking its
 * handle once.
 */
#include <windows.h>

#include "platform/kernel32.h"

namespace vt {

void* Kernel32Export(const char* name) {
  static const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (!kernel32) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(kernel32, name));
}

}  // namespace vt
