#include <dlfcn.h>

#include "installer/dynamic_library.h"

namespace vt {

std::unique_ptr<DynamicLibrary> DynamicLibrary::Load(const std::string& path, std::string& error) {
  // RTLD_LOCAL: like a DLL, the library's symbols serve only lookups through this handle.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* text = dlerror();
    error = text ? text : "cannot load " + path;
    return nullptr;
  }
  error.clear();
  return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(handle));
}

DynamicLibrary::~DynamicLibrary() { dlclose(handle_); }

void* DynamicLibrary::Symbol(const char* name) const { return dlsym(handle_, name); }

std::string DynamicLibrary::PrepwrightFileName() { return "libPrepwright.so"; }

}  // namespace vt
