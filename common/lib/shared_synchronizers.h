// The process-wide pool of shared synchronizers: users asking for the same
// name share one synchronizer (a thread synchronizer unless a factory says
// otherwise), each through a proxy of its own. A user finalizes its proxy
// when done: that flushes what the user queued (every task it handed in
// before has run when Finalize returns) and lets go of the shared one. The
// pool removes a shared synchronizer that no proxy uses any more at its next
// cleanup, "Shared Synchronizers Cleanup" on the application timer (every
// 15000 ms, made when the pool starts and the application timer exists),
// which finalizes it and so ends its thread.
//
// Thread-safety: every operation from any thread; the pool's cache is
// guarded by its own lock, which is not held while a synchronizer is
// finalized. What throws: NewSynchronizer with a factory that makes a
// processing synchronizer ("TThreadProcessingSynchronizer can't be cached",
// after finalizing it); ProxySynchronizer of anything but a proxy ("Attempt
// to create proxy on non shared synchronizer").
#ifndef VT_COMMON_LIB_SHARED_SYNCHRONIZERS_H_
#define VT_COMMON_LIB_SHARED_SYNCHRONIZERS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/lib/data_synchronizer.h"
#include "common/lib/tx_timer.h"

namespace vt {

using SynchronizerFactory = std::function<RefPtr<IDataSynchronizer>()>;

class TSharedSynchronizersPool {
 public:
  // A new proxy over the shared thread synchronizer of that name, made
  // (with that bubbling flag) when the name is not cached yet.
  static RefPtr<IDataSynchronizer> NewSynchronizer(const std::string& thread_name,
                                                   bool bubbling = false);
  // The same; factory makes the shared synchronizer the first time.
  static RefPtr<IDataSynchronizer> NewSynchronizer(const std::string& name,
                                                   const SynchronizerFactory& factory);
  template <class F,
            class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, SynchronizerFactory> &&
                                     std::is_invocable_r_v<RefPtr<IDataSynchronizer>, F&>>>
  static RefPtr<IDataSynchronizer> NewSynchronizer(const std::string& name, F&& factory) {
    return NewSynchronizer(name, SynchronizerFactory(std::forward<F>(factory)));
  }
  // The same over a timer synchronizer named name + ":Event" on timer.
  static RefPtr<IDataSynchronizer> NewTimerSynchronizer(const std::string& name,
                                                        RefPtr<IBasicTxTimer> timer,
                                                        int32_t interval_ms, bool bubbling = false);
  // A proxy over the first of thread_prefix + ":0", ":1", ... (made when
  // needed) with fewer than max_task_count pending tasks.
  static RefPtr<IDataSynchronizer> PoolSynchronizer(const std::string& thread_prefix,
                                                    int max_task_count, bool bubbling = false);
  // Another proxy over the shared synchronizer behind a proxy.
  static RefPtr<IDataSynchronizer> ProxySynchronizer(const RefPtr<IDataSynchronizer>& synchronizer);
  static bool IsProxySynchronizer(const RefPtr<IDataSynchronizer>& synchronizer);
  // References to the shared synchronizer of that name held outside the
  // pool (its proxies); 0 when the name is not cached.
  static int GetSynchronizerUsage(const std::string& name);
  // Shared synchronizers cached.
  static int Count();
  // The cleanup: removes (and finalizes) every shared synchronizer that no
  // proxy uses.
  static void RemoveUnused();
  // Module end: deletes the cleanup event, then removes unused entries every
  // 50 ms; after 15000 ms it reports and finalizes what is still in use.
  static void WaitFor();
};

// Start and end of the pool, for a program's or a library's own start-up
// and shutdown. Order: InitGlobalTimers, InitSharedSynchronizers,
// InitQuarantineCache (quarantine_cache.h) at the start; at the end the
// reverse: DoneQuarantineCache, DoneSharedSynchronizers, DoneGlobalTimers.
// The client's ClientRuntime (client/client_runtime.h) runs both sequences.
//
// InitSharedSynchronizers: the pool (made on first use anyway) gets its
// cleanup event "Shared Synchronizers Cleanup" when the application timer
// exists now; without it, unused shared synchronizers are removed only by
// DoneSharedSynchronizers. Calling it again adds the event if it is still
// missing and does nothing else, so it may follow the timer's creation.
// Starts no thread and waits for none (safe in a library's load routine).
//
// DoneSharedSynchronizers: WaitFor (deletes the cleanup event, waits up to
// 15000 ms for the users' proxies to be finalized, then finalizes what is
// left, which ends those threads), then the pool goes. Nothing happens when
// there is no pool; a later use makes a new one. Must run while the
// application timer still exists, off the loader's lock (it waits for
// threads), and when no other thread uses the pool any more.
void InitSharedSynchronizers(int32_t cleanup_interval_ms = 15000);
void DoneSharedSynchronizers();

}  // namespace vt

#endif  // VT_COMMON_LIB_SHARED_SYNCHRONIZERS_H_
