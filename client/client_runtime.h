// The process-wide pieces the client runs on, as one object: the global
// timers ("Global AppTimer" and the shared-timer registry), the shared
// synchronizer pool with its cleanup, the deferred-release cache, and the
// "Client Connection Manager" (which starts on the first open while the
// runtime exists). A program makes one in main; the shared library makes
// one around each call that needs it (installer/network_frame.h). Test
// programs whose tests start and end the timers and pools themselves make
// one that owns the connection manager only (kManagerOnly).
//
// A client opens only while a runtime exists: before the first one, after
// one has begun its shutdown (or EndManager), and between two, Open fails
// with EClientException(kNoClientRuntime) and starts nothing (no thread
// outlives the runtime that started it).
//
// The destructor is the one ordered shutdown: from its first step no client
// opens any more; then the release cache, the pool (finalizing what is
// still in use), the timers, the connection manager (its last pass has run
// when this goes on; clients still registered are never served again),
// then it waits for every thread the framework started (thread_reaper.h)
// and joins them, before it returns. On the main thread it services the
// main thread's queue meanwhile; on any other thread it first makes every
// wait for the main thread give up (main_thread.h AbandonMainThreadWaits),
// since a main thread busy elsewhere would keep those threads for ever.
//
// Thread-safety: one runtime at a time per process (a second one while one
// exists throws LogicError (platform/error.h); concurrent users of the library share one
// through NetworkCallFrame); make and destroy it on any thread but never
// under the system loader's lock. Running and Manager may be called from
// any thread at any time. Locks: the runtime's registry lock, held only to
// read or swap the current runtime and its manager: never while a thread
// starts or ends, never while anything is waited for, never around a
// callback. Nothing throws out of the destructor or Shutdown.
#ifndef VT_CLIENT_CLIENT_RUNTIME_H_
#define VT_CLIENT_CLIENT_RUNTIME_H_

#include <atomic>
#include <cstdint>
#include <memory>

namespace vt {

class ClientConnectionManager;

inline constexpr char kNoClientRuntime[] = "No client runtime: none was made, or it has ended";

class ClientRuntime {
 public:
  // How long the shutdown waits for the threads to end; they end within
  // milliseconds once nothing waits for the main thread.
  static constexpr uint32_t kThreadEndMs = 30000;

  enum class Scope {
    kAll,          // timers, pool, release cache and connection manager
    kManagerOnly,  // the connection manager alone
  };

  explicit ClientRuntime(Scope scope = Scope::kAll);
  ~ClientRuntime();
  ClientRuntime(const ClientRuntime&) = delete;
  ClientRuntime& operator=(const ClientRuntime&) = delete;

  // Ends everything now (the destructor then does nothing); false when a
  // thread did not end within kThreadEndMs (it is then let go). Safe to
  // call from several threads: one shuts down, the others return at once.
  bool Shutdown() noexcept;

  // Whether a runtime exists and has not begun its shutdown.
  static bool Running();
  // The current runtime's connection manager, started here on first use;
  // null when no runtime runs. The reference keeps the object, not its
  // thread: once the runtime has ended the manager accepts no more links.
  static std::shared_ptr<ClientConnectionManager> Manager();
  // Ends the current runtime's connection manager ahead of the rest (its
  // last pass has run on return); that runtime then opens no client any
  // more. Does nothing without a runtime.
  static void EndManager() noexcept;

 private:
  const Scope scope_;
  std::atomic<bool> done_{false};
  // Under the registry lock.
  std::shared_ptr<ClientConnectionManager> manager_;
  bool manager_ended_ = false;
};

}  // namespace vt

#endif  // VT_CLIENT_CLIENT_RUNTIME_H_
