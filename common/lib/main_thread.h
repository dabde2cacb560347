// The queue of calls handed to the program's main thread. Worker threads put
// calls into it, synchronously (waiting until the main thread has run them) or
// queued (fire and forget); whatever loop the main thread runs services it
// with CheckSynchronize: the guard's service loop, the main-thread waits of
// locks and threads in this library, and explicit pumping in tests.
//
// Thread-safety: all functions may be called from any thread;
// CheckSynchronize does its work only on the main thread (see
// platform/thread.h for how the main thread is identified).
#ifndef VT_COMMON_LIB_MAIN_THREAD_H_
#define VT_COMMON_LIB_MAIN_THREAD_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace vt {

using ThreadMethod = std::function<void()>;

// Runs method on the main thread and returns when it has run there; on the
// main thread it runs at once. An exception raised by method is raised again
// in the caller. Blocks for as long as the main thread does not service its
// queue, unless waits are abandoned (below): then it returns without the
// method having run, and it never runs later.
void SynchronizeMain(const ThreadMethod& method);
// The same; false when it returned without running because waits were
// abandoned or `cancel` (looked at every 20 ms while waiting) became true.
bool TrySynchronizeMain(const ThreadMethod& method, const std::atomic<bool>* cancel = nullptr);

// While set, every synchronous call waiting for the main thread (and every
// new one) returns without running, except one the main thread has begun,
// which is waited for. A runtime shutting down on another thread than the
// main one sets it, so that no thread it must end waits for a main thread
// that does not service its queue; it clears it again when done.
void AbandonMainThreadWaits(bool abandon);

// Hands method to the main thread without waiting; on the main thread it runs
// at once. An exception it raises goes to the process-wide exception hook.
void QueueMain(ThreadMethod method);
// The same, but on the main thread too the call waits for the next
// CheckSynchronize instead of running at once.
void ForceQueueMain(ThreadMethod method);

// On the main thread: waits up to wait_ms for calls to arrive (0 = do not
// wait) and runs every call that is waiting; true when at least one ran.
// Elsewhere it does nothing and answers false.
bool CheckSynchronize(uint32_t wait_ms = 0);

// Ends a wait of CheckSynchronize early, without a call; for threads whose
// end the main thread may be waiting for.
void WakeMainThread();

// A procedure called (on the posting thread) whenever a call has been handed
// to the main thread, so that a main loop sleeping elsewhere, such as in a
// message wait, can wake and service the queue. nullptr removes it.
using WakeMainThreadFn = void (*)();
void SetWakeMainThreadProc(WakeMainThreadFn proc);

// Number of calls waiting for the main thread.
size_t PendingMainThreadCalls();

}  // namespace vt

#endif  // VT_COMMON_LIB_MAIN_THREAD_H_
