// Thread identity, naming and suspension: the few thread facts that differ
// between the operating systems. Everything else about threads (start, join,
// events) is portable C++ in common/lib.
//
// Thread-safety: every function may be called from any thread.
#ifndef VT_PLATFORM_THREAD_H_
#define VT_PLATFORM_THREAD_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace vt {

// The system's id of the calling thread (GetCurrentThreadId on Windows, the
// kernel's thread id on Linux). Never 0.
uint32_t CurrentThreadId();

// The id of the program's main thread: the thread that initialised the
// process's static data (for a shared library, the thread that loaded it).
// A host that runs its main loop on another thread can move it.
uint32_t MainThreadId();
void SetMainThreadId(uint32_t id);
inline bool IsMainThread() { return CurrentThreadId() == MainThreadId(); }

// Calling-thread marker for SetThreadName.
constexpr uint32_t kCallingThread = 0xFFFFFFFF;

// Gives a thread a debugger-visible name; best effort, failures are ignored.
// Windows: the thread description, when the system has that function. Linux:
// the kernel's 15-byte thread name, except for the main thread, whose name is
// the process's command name that ps and kill tools match on.
void SetThreadName(uint32_t thread_id, std::string_view utf8_name);

// The debugger-visible name of a thread as the system reports it; empty when
// it cannot be read. For tests and diagnostics.
std::string GetThreadName(uint32_t thread_id);

// Freezes another thread where it stands (SuspendThread). Returns false when
// it failed or the platform cannot do it (Linux); the thread then runs on.
bool SuspendThreadById(uint32_t thread_id);
// Undoes one SuspendThreadById; the previous suspend count, or -1 on failure.
int32_t ResumeThreadById(uint32_t thread_id);

}  // namespace vt

#endif  // VT_PLATFORM_THREAD_H_
