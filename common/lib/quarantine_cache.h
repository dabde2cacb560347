// The deferred-release cache: an action (typically freeing an object) runs
// only once a lifetime in whole seconds has passed, so that a late caller
// that still reaches the object meanwhile finds valid memory. The actions
// are handed to the cache's own timer synchronizer, "TTimerDataSynchronizer"
// on the application timer (1000 ms), and a timer event "Quarantine Cleanup"
// (every 1000 ms) runs those whose age in whole seconds exceeds their
// lifetime. Both exist only when the application timer did when the cache
// was started; without them (or after the cache has stopped) an action runs
// at once, on the calling thread. Exceptions inside an action are swallowed.
//
// Thread-safety: Add and WaitFor from any thread; start and stop from any
// thread, one at a time, while the application timer exists
// (InitGlobalTimers before InitQuarantineCache, DoneQuarantineCache before
// DoneGlobalTimers).
#ifndef VT_COMMON_LIB_QUARANTINE_CACHE_H_
#define VT_COMMON_LIB_QUARANTINE_CACHE_H_

#include <cstdint>
#include <functional>

namespace vt {

class TQuarantineCache {
 public:
  // Runs action once live_time seconds (at least) have passed.
  static void Add(std::function<void()> action, int live_time);
  // Waits while actions are pending, at most wait_ms, polling every 150 ms
  // and servicing the main thread's queued calls meanwhile. True when none
  // is pending any more.
  static bool WaitFor(uint32_t wait_ms);
  // Actions handed in and not yet run.
  static int Pending();
};

// Start and end of the cache (order: shared_synchronizers.h).
//
// InitQuarantineCache: the timer synchronizer and the cleanup event, when
// the application timer exists now; otherwise actions keep running at once.
// Idempotent: a second call while started does nothing, so it may follow
// the timer's creation. Starts no thread of its own.
//
// DoneQuarantineCache: later actions run at once; those still waiting run
// now. Idempotent; a later InitQuarantineCache starts the cache again. Must
// run before DoneGlobalTimers ends the timer it uses, and off the loader's
// lock (it waits for the timer's thread).
void InitQuarantineCache();
void DoneQuarantineCache();

}  // namespace vt

#endif  // VT_COMMON_LIB_QUARANTINE_CACHE_H_
