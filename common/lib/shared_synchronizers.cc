/*
 * Hands out proxies over named shared synchronizers kept in one pool made on first use.
 * NewSynchronizer finds or makes the shared synchronizer under the cache's lock, wraps a new one
 * in a TSharedSynchronizer holder, and gives each caller its own TProxySynchronizer over that
 * holder. Whether a holder is still used is read from its reference count: the cache holds one and
 * the inspecting code one, so a count of 2 means no proxy is left, and RemoveUnused drops it and
 * finalizes it once the lock is free. DoneSharedSynchronizers detaches the pool, drains it with
 * WaitFor and deletes it.
 */
#include "common/lib/shared_synchronizers.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "common/lib/app_timer.h"
#include "common/lib/intf_index.h"
#include "common/lib/long_lived.h"
#include "common/lib/main_thread.h"
#include "common/lib/thread_synchronizer.h"
#include "common/lib/ticks.h"
#include "common/lib/timer_synchronizer.h"
#include "diagnostics/messages.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/scope_exit.h"
#include "platform/thread.h"

namespace vt {
namespace {

// How long a proxy's flush and the pool's end wait.
constexpr uint32_t kFlushWaitMs = 120000;
// Upper bound on WaitFor's polling; after it, what is still cached is reported and finalized.
constexpr uint32_t kPoolEndWaitMs = 15000;

// The pool's own holder of a shared synchronizer: its references beyond the
// pool's are the proxies. Going away finalizes the shared synchronizer.
class TSharedSynchronizer : public TBaseProxySynchronizer {
 public:
  explicit TSharedSynchronizer(RefPtr<IDataSynchronizer> inner)
      : TBaseProxySynchronizer(std::move(inner)) {}
  // Runs when the last reference to the holder goes, normally at RemoveUnused's unused.clear() or
  // at the end of WaitFor, both outside the cache's lock.
  ~TSharedSynchronizer() override {
    if (RefPtr<IDataSynchronizer> inner = TakeInner()) inner->Finalize();
  }
};

class TProxySynchronizer : public BaseProxySynchronizerOf<IProxyDataSynchronizer> {
 public:
  // A proxy made over no shared synchronizer, as ProxySynchronizer makes for a proxy that has
  // already let go, starts finalized, so its destructor does not log.
  explicit TProxySynchronizer(RefPtr<IDataSynchronizer> shared)
      : BaseProxySynchronizerOf<IProxyDataSynchronizer>(shared), finalized_(!shared) {}
  ~TProxySynchronizer() override {
    // A proxy dropped without Finalize, or whose flush timed out, is only reported here, not
    // flushed.
    if (!finalized_.load())
      TMessagesList::ConsoleLog("******* ERROR ******* Proxy synchronizer not finalized: " +
                                GetName());
  }

  bool Synchronize(TThreadProcedure proc, RefPtr<IInterface> obj_ref = nullptr) override {
    // Once finalized, tasks are refused with false instead of going to a shared synchronizer this
    // proxy no longer holds.
    if (finalized_.load()) return false;
    return BaseProxySynchronizerOf::Synchronize(std::move(proc), std::move(obj_ref));
  }
  bool IsFinalized() override {
    return finalized_.load() || BaseProxySynchronizerOf::IsFinalized();
  }
  RefPtr<IDataSynchronizer> CommonSynchronizer() override { return Inner(); }

  // Flushes: every task handed in through this proxy before has run.
  void Finalize() override {
    if (finalized_.load()) return;
    RefPtr<IDataSynchronizer> shared = Inner();
    if (!shared) {
      finalized_.store(true);
      return;
    }
    // On the shared synchronizer's own thread the flush is not a RunAndWait: a marker task is
    // queued behind everything handed in before, and the marker is given to the shared WaitFor as
    // its condition. If the marker cannot be queued, nothing is waited for and the proxy still
    // counts as finalized.
    if (shared->InSynchronizerThread()) {
      auto marker = std::make_shared<std::atomic<bool>>(false);
      if (shared->Synchronize([marker] { marker->store(true); }))
        shared->WaitFor([marker] { return marker->load(); });
      finalized_.store(true);
    } else if (TDataSynchronizerTask::RunAndWait(
                   shared, [] {}, nullptr, kFlushWaitMs, "Finalize")) {
      // Reached only when the empty task, queued behind earlier ones, ran within 120000 ms; on a
      // timeout the flag stays false and the destructor logs the proxy.
      finalized_.store(true);
    }
    // The reference goes even after a timeout, so the next RemoveUnused can still collect the
    // shared synchronizer.
    TakeInner();
  }

  // Lets go without a flush, for a proxy that never handed in a task.
  void Detach() {
    finalized_.store(true);
    TakeInner();
  }

 private:
  std::atomic<bool> finalized_;
};

class TSharedSynchronizers {
 public:
  TSharedSynchronizers() = default;
  TSharedSynchronizers(const TSharedSynchronizers&) = delete;
  TSharedSynchronizers& operator=(const TSharedSynchronizers&) = delete;

  // The cleanup event, when the application timer exists and there is none.
  void StartCleanup(int32_t interval_ms) {
    // cleanup_mu_ keeps two concurrent starts from adding two events; without an application timer
    // nothing is added and a later call may try again.
    std::lock_guard<std::mutex> lock(cleanup_mu_);
    if (cleanup_) return;
    RefPtr<ITxTimer> timer = AppTimer();
    if (!timer) return;
    cleanup_ = timer->AddEvent(
        interval_ms, "Shared Synchronizers Cleanup",
        TimerProc{[this](ITxTimerEvent*) { RemoveUnused(); }, "TSharedSynchronizers"}, false);
    if (cleanup_) cleanup_->Activate();
  }

  RefPtr<IDataSynchronizer> NewSynchronizer(const std::string& name,
                                            const SynchronizerFactory& factory) {
    RefPtr<IDataSynchronizer> shared;
    {
      cache_.Lock();
      ScopeExit unlock([this] { cache_.Unlock(); });
      int index;
      // The factory runs only on a miss and only inside this call, which is why
      // NewTimerSynchronizer's factory may capture its arguments by reference.
      if (cache_.Find(name, index)) {
        shared = cache_.GetItem(index);
      } else {
        RefPtr<IDataSynchronizer> made = factory ? factory() : nullptr;
        if (!made) throw Exception("No synchronizer made for " + name);
        // A processing synchronizer is finalized before the throw, since nothing else holds it by
        // then.
        if (dynamic_cast<TThreadProcessingSynchronizer*>(made.get())) {
          made->Finalize();
          throw Exception("TThreadProcessingSynchronizer can't be cached");
        }
        shared = RefPtr<IDataSynchronizer>(new TSharedSynchronizer(std::move(made)));
        cache_.Add(name, shared);
      }
    }
    // Every call, hit or miss, returns a new proxy, and each proxy adds one reference to the
    // holder, which is what Usage and RemoveUnused count.
    return RefPtr<IDataSynchronizer>(new TProxySynchronizer(std::move(shared)));
  }

  void RemoveUnused() {
    std::vector<RefPtr<IDataSynchronizer>> unused;
    {
      cache_.Lock();
      ScopeExit unlock([this] { cache_.Unlock(); });
      // Walks backwards so that Delete(i) does not shift entries still to be visited.
      for (int i = cache_.Count() - 1; i >= 0; --i) {
        RefPtr<IDataSynchronizer> shared = cache_.GetItem(i);
        // The cache's reference and this one: nobody else.
        if (static_cast<TSharedSynchronizer*>(shared.get())->RefCount() == 2) {
          unused.push_back(std::move(shared));
          cache_.Delete(i);
        }
      }
    }
    // Finalizing waits for their threads' tasks: not under the cache's lock.
    unused.clear();
  }

  int Usage(const std::string& name) {
    RefPtr<IDataSynchronizer> shared;
    cache_.Lock();
    ScopeExit unlock([this] { cache_.Unlock(); });
    int index;
    if (!cache_.Find(name, index)) return 0;
    shared = cache_.GetItem(index);
    // Minus the cache's reference and the local one: a name with three proxies counts 5 and
    // reports 3.
    return static_cast<TSharedSynchronizer*>(shared.get())->RefCount() - 2;
  }

  int Count() {
    cache_.Lock();
    ScopeExit unlock([this] { cache_.Unlock(); });
    return cache_.Count();
  }

  void WaitFor() {
    RefPtr<ITxTimerEvent> cleanup;
    {
      std::lock_guard<std::mutex> lock(cleanup_mu_);
      cleanup.swap(cleanup_);
    }
    // Deleting waits for a cleanup in progress, which takes the cache's lock.
    if (cleanup) cleanup->Delete();
    const uint32_t start = TickNow();
    for (;;) {
      RemoveUnused();
      if (Count() == 0) return;
      if (TickDiff(start, TickNow()) >= kPoolEndWaitMs) break;
      // Entries leave only as their proxies are finalized; on the main thread CheckSynchronize
      // keeps queued main-thread calls running during the 50 ms pause instead of sleeping.
      if (IsMainThread())
        CheckSynchronize(50);
      else
        SleepMs(50);
    }
    // After 15000 ms the remaining entries are logged by name and the cache is emptied under the
    // lock; each is finalized afterwards, outside it.
    std::vector<RefPtr<IDataSynchronizer>> left;
    {
      cache_.Lock();
      ScopeExit unlock([this] { cache_.Unlock(); });
      TMessagesList::ConsoleLog("*********** WARNING: " + std::to_string(cache_.Count()) +
                                " Synchronizers in cache");
      for (int i = 0; i < cache_.Count(); ++i) {
        std::string name;
        RefPtr<IDataSynchronizer> shared;
        cache_.GetData(i, name, shared);
        TMessagesList::ConsoleLog("            [" + name + "] - Still in use");
        left.push_back(std::move(shared));
      }
      cache_.Clear();
    }
    for (RefPtr<IDataSynchronizer>& shared : left) shared->Finalize();
  }

 private:
  TStrIntfIndex<IDataSynchronizer> cache_;
  Mutex cleanup_mu_;
  RefPtr<ITxTimerEvent> cleanup_;
};

// Outlives the program's static destructors; a library's unload frees it.
LongLived<Mutex> g_pool_mu;

// g_pool is read and replaced only under this mutex, which comes from the long-lived holder rather
// than a plain static.
std::mutex& PoolMutex() { return g_pool_mu.Get(); }
TSharedSynchronizers* g_pool = nullptr;

TSharedSynchronizers& Pool() {
  std::lock_guard<std::mutex> lock(PoolMutex());
  // The returned reference is used after the lock is released, so the pool must not be deleted
  // while another thread still uses it.
  if (!g_pool) g_pool = new TSharedSynchronizers;
  return *g_pool;
}

}  // namespace

RefPtr<IDataSynchronizer> TSharedSynchronizersPool::NewSynchronizer(const std::string& thread_name,
                                                                    bool bubbling) {
  // thread_name is also the name of the thread synchronizer made on a miss; bubbling only matters
  // then, as a cached one keeps its own setting.
  return Pool().NewSynchronizer(thread_name, [thread_name, bubbling] {
    return RefPtr<IDataSynchronizer>(new TThreadDataSynchronizer(thread_name, bubbling));
  });
}

RefPtr<IDataSynchronizer> TSharedSynchronizersPool::NewSynchronizer(
    const std::string& name, const SynchronizerFactory& factory) {
  return Pool().NewSynchronizer(name, factory);
}

RefPtr<IDataSynchronizer> TSharedSynchronizersPool::NewTimerSynchronizer(
    const std::string& name, RefPtr<IBasicTxTimer> timer, int32_t interval_ms, bool bubbling) {
  return Pool().NewSynchronizer(name, [&] {
    return RefPtr<IDataSynchronizer>(
        new TTimerDataSynchronizer(timer, interval_ms, false, name + ":Event", bubbling));
  });
}

RefPtr<IDataSynchronizer> TSharedSynchronizersPool::PoolSynchronizer(
    const std::string& thread_prefix, int max_task_count, bool bubbling) {
  // Tries ":0", ":1", ... in turn: with max_task_count 10, ":0" holding 12 pending tasks and ":1"
  // holding 3, the ":0" proxy is detached and the ":1" proxy returned. A name not cached yet is
  // made with no pending tasks, so for a positive max_task_count it ends the search.
  for (int i = 0;; ++i) {
    RefPtr<IDataSynchronizer> proxy =
        NewSynchronizer(thread_prefix + ":" + std::to_string(i), bubbling);
    if (proxy->PendingCount() < max_task_count) return proxy;
    // Nothing went through it: nothing to flush.
    static_cast<TProxySynchronizer*>(proxy.get())->Detach();
  }
}

RefPtr<IDataSynchronizer> TSharedSynchronizersPool::ProxySynchronizer(
    const RefPtr<IDataSynchronizer>& synchronizer) {
  auto* proxy = dynamic_cast<TProxySynchronizer*>(synchronizer.get());
  if (!proxy) throw Exception("Attempt to create proxy on non shared synchronizer");
  // CommonSynchronizer gives the shared holder; for a proxy that has already let go it is empty
  // and the new proxy starts finalized.
  return RefPtr<IDataSynchronizer>(new TProxySynchronizer(proxy->CommonSynchronizer()));
}

bool TSharedSynchronizersPool::IsProxySynchronizer(const RefPtr<IDataSynchronizer>& synchronizer) {
  // True for any object implementing the proxy interface, not only for this pool's proxies.
  return dynamic_cast<IProxyDataSynchronizer*>(synchronizer.get()) != nullptr;
}

int TSharedSynchronizersPool::GetSynchronizerUsage(const std::string& name) {
  return Pool().Usage(name);
}

int TSharedSynchronizersPool::Count() { return Pool().Count(); }

void TSharedSynchronizersPool::RemoveUnused() { Pool().RemoveUnused(); }

void TSharedSynchronizersPool::WaitFor() { Pool().WaitFor(); }

void InitSharedSynchronizers(int32_t cleanup_interval_ms) {
  Pool().StartCleanup(cleanup_interval_ms);
}

void DoneSharedSynchronizers() {
  TSharedSynchronizers* pool;
  {
    std::lock_guard<std::mutex> lock(PoolMutex());
    // The pool is detached under the lock, so a later Pool() call makes a new pool rather than
    // reaching the one being drained.
    pool = g_pool;
    g_pool = nullptr;
  }
  if (!pool) return;
  // Drained and deleted outside PoolMutex, since WaitFor can take up to 15000 ms and waits for
  // threads.
  pool->WaitFor();
  delete pool;
}

}  // namespace vt
