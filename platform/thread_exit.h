// Work to do when a thread ends, for per-thread caches. (C++ thread_local
// objects with destructors are not usable for this: with the Windows
// toolchain's emulated thread-local storage their memory is gone before
// their destructors run.)
#ifndef VT_PLATFORM_THREAD_EXIT_H_
#define VT_PLATFORM_THREAD_EXIT_H_

namespace vt {

using ThreadExitFn = void (*)(void* arg);

// Calls fn(arg) once when the calling thread ends, after the thread's own
// code and its thread_local destructors have run. The callback must not rely
// on the thread's thread_local variables (they may be gone); it gets what it
// needs through `arg`. Callbacks registered on the same thread run in reverse
// order of registration. When the module that holds this code is unloaded
// first (a library), pending callbacks are dropped without running.
// Thread-safe.
void AtThreadExit(ThreadExitFn fn, void* arg);

#ifndef _WIN32
// For a library's unload routine (the loader calls it on the unloading
// thread): runs the calling thread's callbacks now and forgets the other
// threads' (their memory is let go), so that no thread ending after the
// unload calls into code that is gone.
void ReleaseThreadExitCallbacks() noexcept;
#endif

}  // namespace vt

#endif  // VT_PLATFORM_THREAD_EXIT_H_
