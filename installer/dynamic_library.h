// A shared library loaded at run time, the way a setup program loads
// Prepwright: by path, entry points looked up by name. Unloaded when the
// object goes.
//
// Thread-safety: Symbol may be called from any thread; loading and unloading
// belong to one thread.
#ifndef VT_INSTALLER_DYNAMIC_LIBRARY_H_
#define VT_INSTALLER_DYNAMIC_LIBRARY_H_

#include <memory>
#include <string>

namespace vt {

class DynamicLibrary {
 public:
  // Null when the library cannot be loaded; error then holds the system's text.
  static std::unique_ptr<DynamicLibrary> Load(const std::string& path, std::string& error);
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // The exported entry point of that exact name, or null.
  void* Symbol(const char* name) const;

  // The file name of the Prepwright library on this system.
  static std::string PrepwrightFileName();

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

// A looked-up entry point as a function pointer of the given type.
template <typename Fn>
Fn ExportAs(const DynamicLibrary& library, const char* name) {
  return reinterpret_cast<Fn>(library.Symbol(name));
}

}  // namespace vt

#endif  // VT_INSTALLER_DYNAMIC_LIBRARY_H_
