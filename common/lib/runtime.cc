/*
 * Names the main thread, starts statistics, then global timers; the end finalizes the timers, ends
 * statistics, then ends the thread's task.
 */
#include "common/lib/runtime.h"

#include "common/lib/app_stats.h"
#include "common/lib/app_timer.h"
#include "common/lib/ex_thread.h"
#include "platform/thread.h"

namespace vt {

void InitCommonRuntime() {
  TExThread::SetName("Main Thread", MainThreadId());
  InitAppStatistics();
  InitGlobalTimers();
}

void DoneCommonRuntime() {
  FinalizeTimers();
  DoneAppStatistics();
  TExThread::EndTask();
}

}  // namespace vt
