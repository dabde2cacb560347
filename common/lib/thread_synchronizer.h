// Synchronizers with a thread of their own.
//
// TThreadDataSynchronizer: a managed thread named after the synchronizer runs
// its tasks. While idle the thread wakes every processing delay (250 ms by
// default); a task handed in wakes it at once. Finalize stops the thread once
// the tasks handed in before have run; the thread then ends by itself.
// Destroying one that was not finalized finalizes it first.
//
// TThreadProcessingSynchronizer: the same thread also runs a processing step
// after every pass, so it alternates at most max_tasks + 1 tasks and one
// step. With a queue delay of 0 the thread never waits for tasks, and the
// step must pace itself: it may block (in a readiness wait, say) as long as
// it returns when its wake-up hook is called. The hook is called on the
// handing-in thread each time a task is queued, finalization included; a
// call that comes before the step starts waiting must not be lost (a byte in
// a socket pair, a set event).
//
// Thread-safety: as IDataSynchronizer (data_synchronizer.h);
// SetProcessingDelay from any thread.
#ifndef VT_COMMON_LIB_THREAD_SYNCHRONIZER_H_
#define VT_COMMON_LIB_THREAD_SYNCHRONIZER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "common/lib/data_synchronizer.h"

namespace vt {

class TThreadDataSynchronizer : public TBaseProxySynchronizer {
 public:
  static constexpr uint32_t kDefaultQueueDelay = 250;

  explicit TThreadDataSynchronizer(const std::string& thread_name, bool bubbling = false);
  ~TThreadDataSynchronizer() override;

  bool IsFinalized() override;
  void Finalize() override;

  // How long the idle thread waits for a task before its next pass.
  void SetProcessingDelay(uint32_t wait_ms);
  std::string ThreadName() { return GetName(); }

  class TThreadSynchronizer;
  class TSynchronizerThread;

 protected:
  enum class Start { kNow, kLater };
  TThreadDataSynchronizer(const std::string& thread_name, bool bubbling, Start start);

  // The inner synchronizer, to configure before StartThread.
  TThreadSynchronizer& Synchronizer() { return *inner_; }
  void StartThread();

 private:
  std::atomic<bool> finalized_{false};
  TThreadSynchronizer* inner_;  // owned through the proxy's reference
};

class TThreadProcessingSynchronizer : public TThreadDataSynchronizer {
 public:
  // wake_up: see above; may be empty when the step never blocks for long.
  TThreadProcessingSynchronizer(const std::string& name, TThreadProcedure processing, bool bubbling,
                                uint32_t queue_delay, int max_tasks,
                                std::function<void()> wake_up = nullptr);
};

}  // namespace vt

#endif  // VT_COMMON_LIB_THREAD_SYNCHRONIZER_H_
