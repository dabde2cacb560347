// The process-wide pieces the client runs on, as one object: the global
// timers ("Global AppTimer" and the shared-timer registry), the shared
// synchronizer pool with its cleanup, the deferred-release cache, and the
// "Client Connection Manager" (which starts on the first open while the
// runtime exists). A program makes one in main; the shared library makes
// one around each call that needs it (installer/network_frame.h).
//
// The destructor is the one ordered shutdown: the release cache, the pool
// (finalizing what is still in use), the timers, the connection manager,
// then it waits for every thread the framework started (thread_reaper.h)
// and joins them, before it returns. On the main thread it services the
// main thread's queue meanwhile; on any other thread it first makes every
// wait for the main thread give up (main_thread.h AbandonMainThreadWaits),
// since a main thread busy elsewhere would keep those threads for ever.
// Clients still open when it ends are closed by the manager's end.
//
// Thread-safety: one runtime at a time per process (nested or concurrent
// users share one through NetworkCallFrame); make and destroy it on any
// thread but never under the system loader's lock. Locks: none of its own
// is held while it waits. Nothing throws out of the destructor.
#ifndef VT_CLIENT_CLIENT_RUNTIME_H_
#define VT_CLIENT_CLIENT_RUNTIME_H_

#include <cstdint>

namespace vt {

class ClientRuntime {
 public:
  // How long the shutdown waits for the threads to end; they end within
  // milliseconds once nothing waits for the main thread.
  static constexpr uint32_t kThreadEndMs = 30000;

  ClientRuntime();
  ~ClientRuntime();
  ClientRuntime(const ClientRuntime&) = delete;
  ClientRuntime& operator=(const ClientRuntime&) = delete;

  // Ends everything now (the destructor then does nothing); false when a
  // thread did not end within kThreadEndMs (it is then let go).
  bool Shutdown() noexcept;

 private:
  bool done_ = false;
};

}  // namespace vt

#endif  // VT_CLIENT_CLIENT_RUNTIME_H_
