#include "client/client_runtime.h"

#include "client/connection_manager.h"
#include "common/lib/app_timer.h"
#include "common/lib/main_thread.h"
#include "common/lib/quarantine_cache.h"
#include "common/lib/shared_synchronizers.h"
#include "common/lib/thread_reaper.h"
#include "platform/debug_output.h"
#include "platform/scope_exit.h"
#include "platform/thread.h"

namespace vt {

ClientRuntime::ClientRuntime() {
  InitGlobalTimers();
  InitSharedSynchronizers();
  InitQuarantineCache();
}

ClientRuntime::~ClientRuntime() { Shutdown(); }

bool ClientRuntime::Shutdown() noexcept {
  if (done_) return true;
  done_ = true;
  const bool main_thread = IsMainThread();
  // Off the main thread nobody services its queue while this waits: every
  // thread waiting for it gives up instead of keeping the end waiting.
  if (!main_thread) AbandonMainThreadWaits(true);
  ScopeExit resume([main_thread] {
    if (!main_thread) AbandonMainThreadWaits(false);
  });
  bool clean = true;
  try {
    // The call's clients are gone by now, so the pool finds its dispatchers
    // unused. Clearing the timer also drops what was left on it (a deferred
    // close); that client then closes when it is released.
    DoneQuarantineCache();
    DoneSharedSynchronizers();
    DoneGlobalTimers();
    ClientConnectionManager::Stop();
    // Threads that ended their owners' wait early (the timer's, a client's
    // event dispatcher) finish on their own; a thread may be waiting for a
    // call it handed to the main thread, which may be this one.
    clean = WaitForFrameworkThreads(kThreadEndMs, [main_thread] {
      if (main_thread) CheckSynchronize(0);
    });
    if (!clean) DebugOutput("ClientRuntime: a client thread did not end in time");
  } catch (...) {
    clean = false;
  }
  return clean;
}

}  // namespace vt
