// The process-wide application timer "Global AppTimer", the registry of named
// shared timers (modules asking for the same name share one timer thread,
// which lives as long as anyone holds it), and the module's start and end.
// Posting (PostEvent, SyncEvent, Synchronize) is part of every timer, see
// tx_timer.h.
//
// In a program InitGlobalTimers runs at start-up and FinalizeTimers at exit;
// in a shared library the timers exist only between the InitGlobalTimers and
// DoneGlobalTimers of the export that needs them.
//
// Thread-safety: all functions may be called from any thread.
#ifndef VT_COMMON_LIB_APP_TIMER_H_
#define VT_COMMON_LIB_APP_TIMER_H_

#include <string>

#include "common/lib/tx_timer.h"

namespace vt {

// "Global AppTimer", or empty when the global timers do not exist.
RefPtr<ITxTimer> AppTimer();

// AppTimer <- a new timer named "Global AppTimer"; the shared-timer registry
// <- a new one. Also clears the finalising flag.
void InitGlobalTimers();
// Clears and releases AppTimer and destroys the registry, which clears every
// shared timer still registered, held or not.
void DoneGlobalTimers();
// Module end in a program: the finalising flag (timer loops stop), then
// DoneGlobalTimers.
void FinalizeTimers();

// The registered shared timer of that name, or a new registered one; empty
// when the registry does not exist.
RefPtr<IBasicTxTimer> GetSharedTimer(const std::string& name);
// Number of registered shared timers.
int SharedTimerCount();

}  // namespace vt

#endif  // VT_COMMON_LIB_APP_TIMER_H_
