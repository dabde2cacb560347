#include "client/client_runtime.h"

#include <mutex>
#include <utility>

#include "client/connection_manager.h"
#include "common/lib/app_timer.h"
#include "common/lib/main_thread.h"
#include "common/lib/quarantine_cache.h"
#include "common/lib/shared_synchronizers.h"
#include "common/lib/thread_reaper.h"
#include "platform/error.h"
#include "platform/debug_output.h"
#include "platform/scope_exit.h"
#include "platform/thread.h"

namespace vt {

namespace {

std::mutex g_registry_mu;
ClientRuntime* g_current = nullptr;  // under g_registry_mu

}  // namespace

ClientRuntime::ClientRuntime(Scope scope) : scope_(scope) {
  {
    std::lock_guard<std::mutex> lock(g_registry_mu);
    if (g_current) throw LogicError("A client runtime exists already");
    g_current = this;
  }
  if (scope_ != Scope::kAll) return;
  try {
    InitGlobalTimers();
    InitSharedSynchronizers();
    InitQuarantineCache();
  } catch (...) {
    Shutdown();
    throw;
  }
}

ClientRuntime::~ClientRuntime() { Shutdown(); }

bool ClientRuntime::Running() {
  std::lock_guard<std::mutex> lock(g_registry_mu);
  return g_current != nullptr;
}

std::shared_ptr<ClientConnectionManager> ClientRuntime::Manager() {
  {
    std::lock_guard<std::mutex> lock(g_registry_mu);
    if (!g_current || g_current->manager_ended_) return nullptr;
    if (g_current->manager_) return g_current->manager_;
  }
  // Its thread starts outside the lock; of two threads starting one at
  // once, the second ends its own again.
  std::shared_ptr<ClientConnectionManager> made(new ClientConnectionManager());
  std::shared_ptr<ClientConnectionManager> existing;
  {
    std::lock_guard<std::mutex> lock(g_registry_mu);
    if (g_current && !g_current->manager_ended_) {
      if (!g_current->manager_) {
        g_current->manager_ = made;
        return made;
      }
      existing = g_current->manager_;
    }
  }
  made->End();
  return existing;  // null when the runtime began its end meanwhile
}

void ClientRuntime::EndManager() noexcept {
  std::shared_ptr<ClientConnectionManager> manager;
  {
    std::lock_guard<std::mutex> lock(g_registry_mu);
    if (!g_current) return;
    g_current->manager_ended_ = true;
    manager = std::move(g_current->manager_);
  }
  if (manager) manager->End();
}

bool ClientRuntime::Shutdown() noexcept {
  if (done_.exchange(true)) return true;
  std::shared_ptr<ClientConnectionManager> manager;
  {
    // From here on no client opens and no manager starts.
    std::lock_guard<std::mutex> lock(g_registry_mu);
    if (g_current == this) g_current = nullptr;
    manager_ended_ = true;
    manager = std::move(manager_);
  }
  if (scope_ != Scope::kAll) {
    // Only the manager's thread is this runtime's; it has ended its last
    // pass when End returns.
    if (manager) manager->End();
    return true;
  }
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
    if (manager) manager->End();
    manager.reset();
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
