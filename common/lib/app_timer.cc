/*
 * Keeps the process-wide "Global AppTimer" and a registry of named shared timers, and implements
 * the posted calls of every TxTimer. Both globals sit in slots swapped under GlobalsMutex, and old
 * objects are cleared or deleted only after that lock is released. Shared timers are counted
 * references that the registry maps by name without owning them; each removes itself on its last
 * Release under the recursive SharedTimersLock. Functions that need both locks take
 * SharedTimersLock first, then GlobalsMutex. A posted call is a one-shot event whose handler owns
 * the event until the call has run.
 */
#include "common/lib/app_timer.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/lib/long_lived.h"
#include "common/lib/main_thread.h"
#include "common/lib/sync_objs.h"
#include "common/lib/ticks.h"
#include "platform/mutex.h"
#include "platform/scope_exit.h"
#include "platform/thread.h"

namespace vt {
namespace {

class TSharedTimer;

// Name -> shared timer, not owning. One process-wide lock guards every
// registry and the registry links of the shared timers, so that a shared
// timer whose last reference goes can unregister itself even while its
// registry is being destroyed.
std::recursive_mutex g_shared_timers_mu;
std::recursive_mutex& SharedTimersLock() { return g_shared_timers_mu; }

class TSharedTimers {
 public:
  TSharedTimers() = default;
  ~TSharedTimers();
  TSharedTimers(const TSharedTimers&) = delete;
  TSharedTimers& operator=(const TSharedTimers&) = delete;

  RefPtr<IBasicTxTimer> GetTimer(const std::string& name);
  // Under the lock.
  void Remove(TSharedTimer* timer);
  int Count() {
    std::lock_guard<std::recursive_mutex> lock(SharedTimersLock());
    return static_cast<int>(timers_.size());
  }

 private:
  // Raw pointers: an entry leaves through Remove on the timer's last Release, or through GetTimer
  // or the destructor when they find a timer already dying.
  std::map<std::string, TSharedTimer*> timers_;
};

// A named timer shared through the registry; forwards to its own TxTimer.
class TSharedTimer : public InterfacedObject<IBasicTxTimer> {
 public:
  TSharedTimer(TSharedTimers* owner, const std::string& name)
      : owner_(owner), timer_(new TxTimer(name)), name_(name) {}

  // Between the fetch_sub and taking the lock, GetTimer may see this timer with a zero count; it
  // then erases the entry and calls ForgetOwner, so owner_ is null here and Remove is skipped.
  int32_t Release() noexcept override {
    const int32_t n = ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) {
      {
        std::lock_guard<std::recursive_mutex> lock(SharedTimersLock());
        if (owner_) owner_->Remove(this);
        owner_ = nullptr;
      }
      delete this;
    }
    return n;
  }

  RefPtr<ITxTimerEvent> AddEvent(int32_t interval_ms, const std::string& name,
                                 const TimerProc& timer_proc, bool synchronize) override {
    // Each forwarder copies timer_ under mu_, so after Clear it answers empty or false instead of
    // reaching a cleared timer.
    RefPtr<ITxTimer> t = Timer();
    return t ? t->AddEvent(interval_ms, name, timer_proc, synchronize) : nullptr;
  }
  RefPtr<ITxTimerEvent> AddEvent(int32_t interval_ms, const TimerProc& timer_proc,
                                 bool synchronize) override {
    RefPtr<ITxTimer> t = Timer();
    return t ? t->AddEvent(interval_ms, timer_proc, synchronize) : nullptr;
  }
  RefPtr<ITxTimerEvent> PostEvent(const TimerProc& method, int32_t interval_ms, bool synchronize,
                                  const std::string& name) override {
    RefPtr<ITxTimer> t = Timer();
    return t ? t->PostEvent(method, interval_ms, synchronize, name) : nullptr;
  }
  RefPtr<ITxTimerEvent> PostEvent(const ThreadMethod& method, int32_t interval_ms, bool synchronize,
                                  const std::string& name) override {
    RefPtr<ITxTimer> t = Timer();
    return t ? t->PostEvent(method, interval_ms, synchronize, name) : nullptr;
  }
  bool SyncEvent(const ThreadMethod& method, int32_t interval_ms, uint32_t wait_ms,
                 bool synchronize, const std::string& name) override {
    RefPtr<ITxTimer> t = Timer();
    return t ? t->SyncEvent(method, interval_ms, wait_ms, synchronize, name) : false;
  }
  bool Synchronize(const ThreadMethod& method) override {
    RefPtr<ITxTimer> t = Timer();
    return t ? t->Synchronize(method) : false;
  }
  // Without a timer the event is still deleted directly, and the caller's reference is emptied as
  // it would be by the timer.
  void DelEvent(RefPtr<ITxTimerEvent>& event) override {
    if (RefPtr<ITxTimer> t = Timer())
      t->DelEvent(event);
    else if (RefPtr<ITxTimerEvent> taken = std::move(event))
      taken->Delete();
  }
  bool IsInTimerThread() override {
    RefPtr<ITxTimer> t = Timer();
    return t && t->IsInTimerThread();
  }
  std::string GetName() override { return name_; }

  // Forgets the registry (under the registry lock), clears the timer and
  // releases it.
  void ForgetOwner() { owner_ = nullptr; }
  // The timer is taken out under mu_ but cleared outside it, so calls arriving during the clear
  // find no timer and do not wait on mu_.
  void Clear() {
    RefPtr<ITxTimer> t;
    {
      std::lock_guard<std::mutex> lock(mu_);
      t.swap(timer_);
    }
    if (t) t->Clear();
  }

 private:
  RefPtr<ITxTimer> Timer() {
    std::lock_guard<std::mutex> lock(mu_);
    return timer_;
  }

  TSharedTimers* owner_;  // guarded by SharedTimersLock()
  Mutex mu_;
  RefPtr<ITxTimer> timer_;
  const std::string name_;
};

// TryAddRef fails only when the count already reached zero; Adopt takes over the reference
// TryAddRef added, so no second AddRef happens.
RefPtr<IBasicTxTimer> TSharedTimers::GetTimer(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(SharedTimersLock());
  auto it = timers_.find(name);
  if (it != timers_.end()) {
    if (it->second->TryAddRef()) return RefPtr<IBasicTxTimer>::Adopt(it->second);
    // Its last holder is letting go: it unregisters only itself.
    it->second->ForgetOwner();
    timers_.erase(it);
  }
  // The registry holds no reference: the returned RefPtr is the only one, and releasing it
  // unregisters and deletes the timer.
  auto* timer = new TSharedTimer(this, name);
  timers_[name] = timer;
  return RefPtr<IBasicTxTimer>(timer);
}

// The pointer comparison keeps a newer timer of the same name, registered by GetTimer after this
// one began dying, from being erased.
void TSharedTimers::Remove(TSharedTimer* timer) {
  auto it = timers_.find(timer->GetName());
  if (it != timers_.end() && it->second == timer) timers_.erase(it);
}

// Every timer forgets the registry so that its later Release cannot touch the destroyed map. Only
// those still alive are held and cleared, outside the lock, and then released as live goes out of
// scope.
TSharedTimers::~TSharedTimers() {
  std::vector<RefPtr<TSharedTimer>> live;
  {
    std::lock_guard<std::recursive_mutex> lock(SharedTimersLock());
    for (auto& entry : timers_) {
      entry.second->ForgetOwner();
      if (entry.second->TryAddRef()) live.push_back(RefPtr<TSharedTimer>::Adopt(entry.second));
    }
    timers_.clear();
  }
  for (auto& timer : live) timer->Clear();
}

std::mutex g_globals_mu;
LongLived<RefPtr<ITxTimer>> g_app_timer;
std::mutex& GlobalsMutex() { return g_globals_mu; }
RefPtr<ITxTimer>& AppTimerSlot() { return g_app_timer.Get(); }
// A function-local raw pointer: the registry's lifetime is managed only by InitGlobalTimers and
// DoneGlobalTimers.
TSharedTimers*& SharedTimersSlot() {
  static TSharedTimers* slot = nullptr;
  return slot;
}

}  // namespace

// A copy taken under the lock, so the caller's timer survives a concurrent DoneGlobalTimers, which
// only clears it.
RefPtr<ITxTimer> AppTimer() {
  std::lock_guard<std::mutex> lock(GlobalsMutex());
  return AppTimerSlot();
}

// The new objects are built before the lock. A second call replaces the earlier timer and
// registry, clearing the old timer and destroying the old registry after the lock is released.
void InitGlobalTimers() {
  SetTimersFinalizing(false);
  RefPtr<ITxTimer> timer(new TxTimer("Global AppTimer"));
  auto* shared = new TSharedTimers;
  RefPtr<ITxTimer> old_timer;
  TSharedTimers* old_shared;
  {
    std::lock_guard<std::mutex> lock(GlobalsMutex());
    old_timer = std::exchange(AppTimerSlot(), timer);
    old_shared = std::exchange(SharedTimersSlot(), shared);
  }
  if (old_timer) old_timer->Clear();
  delete old_shared;
}

void DoneGlobalTimers() {
  RefPtr<ITxTimer> timer;
  TSharedTimers* shared;
  {
    std::lock_guard<std::mutex> lock(GlobalsMutex());
    timer = std::move(AppTimerSlot());
    // The slot is set empty explicitly rather than relying on the moved-from state of the RefPtr.
    AppTimerSlot() = nullptr;
    shared = std::exchange(SharedTimersSlot(), nullptr);
  }
  if (timer) timer->Clear();
  timer.reset();
  delete shared;
}

void FinalizeTimers() {
  SetTimersFinalizing(true);
  DoneGlobalTimers();
}

RefPtr<IBasicTxTimer> GetSharedTimer(const std::string& name) {
  // The registry lock also keeps the registry from being destroyed meanwhile.
  std::lock_guard<std::recursive_mutex> registry_lock(SharedTimersLock());
  TSharedTimers* shared;
  {
    std::lock_guard<std::mutex> lock(GlobalsMutex());
    shared = SharedTimersSlot();
  }
  return shared ? shared->GetTimer(name) : nullptr;
}

int SharedTimerCount() {
  std::lock_guard<std::recursive_mutex> registry_lock(SharedTimersLock());
  TSharedTimers* shared;
  {
    std::lock_guard<std::mutex> lock(GlobalsMutex());
    shared = SharedTimersSlot();
  }
  return shared ? shared->Count() : 0;
}

// ---------------------------------------------------------------------------
// Posted calls: the PostEvent, SyncEvent and Synchronize of every TxTimer.

namespace {

// One posted call. The event owns it; it holds the event until the call has
// run, which keeps the event in use without the caller holding it.
class TPostEventHandler : public TimerEventHandler {
 public:
  TPostEventHandler(const TimerProc& notify, const ThreadMethod& method)
      : notify_(notify), method_(method) {}

  // Set once by Post before the event is activated.
  void SetEvent(RefPtr<ITxTimerEvent> event) {
    std::lock_guard<std::mutex> lock(mu_);
    event_ = std::move(event);
  }
  // The event once; empty afterwards, so the call runs only once.
  RefPtr<ITxTimerEvent> TakeEvent() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(event_);
  }
  const TimerProc& notify() const { return notify_; }
  const ThreadMethod& method() const { return method_; }

 private:
  Mutex mu_;
  RefPtr<ITxTimerEvent> event_;
  const TimerProc notify_;
  const ThreadMethod method_;
};

// The routine holds the handler only weakly, while the event owns the handler through SetHandler.
// Taking the event makes the call run at most once, and the ScopeExit deletes the event after the
// call even when the call throws.
RefPtr<ITxTimerEvent> Post(TxTimer* timer, const TimerProc& notify, const ThreadMethod& method,
                           int32_t interval_ms, bool synchronize, const std::string& name) {
  auto handler = std::make_shared<TPostEventHandler>(notify, method);
  std::weak_ptr<TPostEventHandler> weak = handler;
  TimerProc routine{[weak](ITxTimerEvent*) {
                      std::shared_ptr<TPostEventHandler> h = weak.lock();
                      if (!h) return;
                      RefPtr<ITxTimerEvent> event = h->TakeEvent();
                      if (!event) return;
                      ScopeExit delete_event([&] { event->Delete(); });
                      if (h->notify()) h->notify().proc(event.get());
                      if (h->method()) h->method()();
                    },
                    "TPostEventHandler"};
  RefPtr<ITxTimerEvent> event =
      timer->AddEvent(interval_ms, "PostEvent:" + name, routine, synchronize);
  // The handler must hold the event before Activate. Otherwise a routine firing at once would find
  // TakeEvent empty and skip the call.
  handler->SetEvent(event);
  static_cast<TxTimerEvent*>(event.get())->SetHandler(handler);
  event->Activate();
  return event;
}

}  // namespace

RefPtr<ITxTimerEvent> TxTimer::PostEvent(const TimerProc& method, int32_t interval_ms,
                                         bool synchronize, const std::string& name) {
  return Post(this, method, nullptr, interval_ms, synchronize, name);
}

RefPtr<ITxTimerEvent> TxTimer::PostEvent(const ThreadMethod& method, int32_t interval_ms,
                                         bool synchronize, const std::string& name) {
  return Post(this, TimerProc{}, method, interval_ms, synchronize, name);
}

// There are three paths. The method runs directly when already on the timer thread, or on the main
// thread when synchronize is set. It runs or is queued without waiting when the main thread is
// inside a synchronize. Otherwise it is posted with no delay and polled every 5 ms until done or
// wait_ms has passed.
bool TxTimer::SyncEvent(const ThreadMethod& method, int32_t, uint32_t wait_ms, bool synchronize,
                        const std::string& name) {
  const bool on_main = IsMainThread();
  if (IsInTimerThread() || (synchronize && on_main)) {
    if (synchronize)
      SynchronizeMain(method);
    else
      method();
    return true;
  }
  if (on_main && InSynchronize()) {
    // The timer thread waits for this thread: waiting here would dead-lock.
    if (synchronize)
      method();
    else
      ForceQueueMain(method);
    return true;
  }
  auto done = std::make_shared<Event>(true, false);
  RefPtr<ITxTimerEvent> event = PostEvent(
      [method, done] {
        method();
        done->SetEvent();
      },
      0, false, name);
  const uint32_t start = TickNow();
  bool finished = false;
  for (;;) {
    if (done->IsSet()) {
      finished = true;
      break;
    }
    if (ThreadTerminated() || TickDiff(start, TickNow()) >= wait_ms) break;
    // The main thread polls through CheckSynchronize so that its own queued calls keep running
    // while it waits.
    if (on_main)
      CheckSynchronize(5);
    else
      done->WaitFor(5);
  }
  // On timeout or thread termination the posted event is deleted and false is returned.
  if (!finished) {
    event->Delete();
    return false;
  }
  return true;
}

// Runs the method on the timer thread, not forced onto the main thread, waiting up to 60000 ms.
bool TxTimer::Synchronize(const ThreadMethod& method) {
  return SyncEvent(method, 0, 60000, false, "");
}

}  // namespace vt
