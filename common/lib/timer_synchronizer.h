// TTimerDataSynchronizer: a synchronizer whose tasks run on a timer's thread
// (tx_timer.h). A timer event named after the synchronizer + ":Event" runs a
// pass with no wait on every tick, so a task waits at most one interval. With
// sync set the ticks, and so the tasks, run on the main thread instead.
//
// Finalize runs, on the timer's thread, what is still queued, then deletes
// the event; when the timer no longer runs events (cleared, or it did not
// answer within 60000 ms) the calling thread does both instead. Destroying
// one that was not finalized finalizes it first.
//
// Thread-safety: as IDataSynchronizer (data_synchronizer.h).
#ifndef VT_COMMON_LIB_TIMER_SYNCHRONIZER_H_
#define VT_COMMON_LIB_TIMER_SYNCHRONIZER_H_

#include <cstdint>
#include <string>

#include "common/lib/data_synchronizer.h"
#include "common/lib/tx_timer.h"

namespace vt {

class TTimerDataSynchronizer : public TBaseProxySynchronizer {
 public:
  TTimerDataSynchronizer(RefPtr<IBasicTxTimer> timer, int32_t interval_ms, bool sync,
                         const std::string& name, bool bubbling = false);
  ~TTimerDataSynchronizer() override;

  class TTimerSynchronizer;
  class TTimerSynchronizerEvent;
};

}  // namespace vt

#endif  // VT_COMMON_LIB_TIMER_SYNCHRONIZER_H_
