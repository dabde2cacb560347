// prepwright_smoke32.exe: the smallest caller of the 32-bit Prepwright.dll,
// single-threaded so that it runs under user-mode emulation. It loads the
// library beside itself, looks up CompareVersion by its plain name, calls
// it as stdcall and checks both the answer and that the callee removed its
// arguments from the stack (a cdecl entry point would leave them there).
// Exit code 0 when all is well.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "installer/prepwright_exports.h"

namespace {

__attribute__((noinline)) int32_t CallChecked(vt::IntExport2 fn, const char* a, const char* b,
                                              int* stack_moved) {
  uintptr_t before = 0, after = 0;
  asm volatile("mov %%esp, %0" : "=r"(before));
  const int32_t result = fn(a, b);
  asm volatile("mov %%esp, %0" : "=r"(after));
  *stack_moved = static_cast<int>(before - after);
  return result;
}

}  // namespace

int main() {
  char path[MAX_PATH + 32] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  char* slash = std::strrchr(path, '\\');
  if (n == 0 || !slash) return 2;
  std::strcpy(slash + 1, "Prepwright.dll");
  HMODULE library = LoadLibraryA(path);
  if (!library) {
    std::printf("cannot load %s: error %lu\n", path, GetLastError());
    return 2;
  }
  auto compare = reinterpret_cast<vt::IntExport2>(
      reinterpret_cast<void*>(GetProcAddress(library, "CompareVersion")));
  if (!compare) {
    std::printf("CompareVersion is not exported under its plain name\n");
    return 2;
  }
  int moved = 0;
  const int32_t equal = CallChecked(compare, "9.0.0.0", "9.0.0", &moved);
  const int32_t older = CallChecked(compare, "8.1.2.3", "9.0.0.0", &moved);
  std::printf("CompareVersion(\"9.0.0.0\",\"9.0.0\") = %d\n", static_cast<int>(equal));
  std::printf("CompareVersion(\"8.1.2.3\",\"9.0.0.0\") = %d\n", static_cast<int>(older));
  std::printf("stack after the call moved by %d bytes\n", moved);
  FreeLibrary(library);
  return equal == 0 && older == -1 && moved == 0 ? 0 : 1;
}
