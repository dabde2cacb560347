// The framework's threads that may end after their owner stopped waiting
// for them: a thread that frees itself, or one whose last owner is the
// thread itself, cannot be joined by that owner. Instead of being detached
// it is handed over here, and WaitForFrameworkThreads joins it later.
//
// A shared library needs that: its unload routine may neither wait for a
// thread (the system's loader holds its lock) nor leave one running in code
// that is about to be unmapped, so the library's calls wait for every
// thread they started before they return (installer/network_frame.h).
// Programs need not call WaitForFrameworkThreads; what is still handed over
// at exit is let go.
//
// Thread-safety: every function from any thread.
#ifndef VT_COMMON_LIB_THREAD_REAPER_H_
#define VT_COMMON_LIB_THREAD_REAPER_H_

#include <cstdint>
#include <functional>
#include <thread>

namespace vt {

// Bracket the work of a counted thread: ThreadStarting right before the
// std::thread is made (ThreadEnded again when making it failed), ThreadEnded
// as the last thing its function does.
void ThreadStarting() noexcept;
void ThreadEnded() noexcept;

// Instead of detach(): the thread is joined by WaitForFrameworkThreads.
void HandOverThread(std::thread thread) noexcept;

// Waits until every counted thread has ended its function, then joins the
// handed-over ones (except the calling thread, which is let go). While it
// waits, `while_waiting` runs every few milliseconds (the main thread's
// queued calls, which a thread may be waiting for). False when the time
// ran out first; what has not ended then is let go.
bool WaitForFrameworkThreads(uint32_t timeout_ms, const std::function<void()>& while_waiting);

// Counted threads that have not ended their function yet (for tests).
int RunningFrameworkThreads() noexcept;

}  // namespace vt

#endif  // VT_COMMON_LIB_THREAD_REAPER_H_
