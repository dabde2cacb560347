// Functions of kernel32 that not every supported Windows (or Wine) exports,
// looked up by name. kernel32 is mapped into every process, so the lookup
// takes its module handle instead of loading it: inside a library this may
// run under the loader lock, where loading another module is not safe.
//
// Windows only. Thread-safety: safe from any thread.
#ifndef VT_PLATFORM_KERNEL32_H_
#define VT_PLATFORM_KERNEL32_H_

#ifdef _WIN32

namespace vt {

// The export's address, or nullptr when this system's kernel32 lacks it.
void* Kernel32Export(const char* name);

// Typed form: Kernel32Function<BOOL(WINAPI*)(HANDLE)>("Name").
template <class Fn>
Fn Kernel32Function(const char* name) {
  return reinterpret_cast<Fn>(Kernel32Export(name));
}

}  // namespace vt

#endif  // _WIN32

#endif  // VT_PLATFORM_KERNEL32_H_
