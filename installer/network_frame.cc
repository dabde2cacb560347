#include "installer/network_frame.h"

#include <mutex>

#include "client/connection_manager.h"
#include "common/lib/app_timer.h"
#include "common/lib/main_thread.h"
#include "common/lib/quarantine_cache.h"
#include "common/lib/shared_synchronizers.h"
#include "common/lib/thread_reaper.h"
#include "platform/debug_output.h"
#include "platform/thread.h"

namespace vt {
namespace {

// How long the last frame waits for the client's threads to end. They end
// within milliseconds; the bound only keeps a stuck one from hanging the
// setup program.
constexpr uint32_t kThreadEndMs = 30000;

// Held while the first frame starts the timers and the last one ends them,
// so that a frame opening meanwhile waits for a consistent state.
std::mutex g_frame_mu;
int g_open = 0;  // under g_frame_mu

}  // namespace

NetworkCallFrame::NetworkCallFrame() {
  std::lock_guard<std::mutex> lock(g_frame_mu);
  if (g_open == 0) {
    InitGlobalTimers();
    InitSharedSynchronizers();
    InitQuarantineCache();
  }
  ++g_open;
}

NetworkCallFrame::~NetworkCallFrame() {
  std::lock_guard<std::mutex> lock(g_frame_mu);
  if (--g_open > 0) return;
  // The call's clients are gone by now, so the pool finds its dispatchers
  // unused. Clearing the timer also drops what the call left on it (the
  // client's deferred close); the client then closes when it is released.
  DoneQuarantineCache();
  DoneSharedSynchronizers();
  DoneGlobalTimers();
  EndClientThreads();
}

int NetworkCallFrame::Open() {
  std::lock_guard<std::mutex> lock(g_frame_mu);
  return g_open;
}

void EndClientThreads() noexcept {
  try {
    ClientConnectionManager::Stop();
    // Threads that ended their owners' wait early (the timer's, a client's
    // event dispatcher) finish on their own; a thread may be waiting for a
    // call it handed to the main thread, which may be this one.
    if (!WaitForFrameworkThreads(kThreadEndMs, [] {
          if (IsMainThread()) CheckSynchronize(0);
        }))
      DebugOutput("Prepwright: a client thread did not end in time");
  } catch (...) {
  }
}

}  // namespace vt
