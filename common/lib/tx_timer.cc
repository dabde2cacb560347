/*
 * Runs periodic events for one timer on a single self-freeing thread. The thread walks its event
 * list one entry per loop turn, asking each event whether it is due. A due event runs on the timer
 * thread, or on the main thread while the timer thread waits for it. After each full pass the
 * thread sleeps for the shortest remaining time of the events, or until it is signalled. Events
 * reach their timer through a non-owning locked link, and they lower or recompute the shared
 * minimum wait whenever their interval or activation changes.
 */
#include "common/lib/tx_timer.h"

#include <algorithm>
#include <condition_variable>
#include <vector>

#include "common/lib/app_exception.h"
#include "common/lib/exceptions.h"
#include "common/lib/ticks.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/mutex.h"
#include "platform/scope_exit.h"
#include "platform/thread.h"

namespace vt {
namespace {

// Checked by every timer loop on each turn; once it is set, loops leave their pass and park until
// they are terminated.
std::atomic<bool> g_finalizing{false};

// Upper bound on how long Deactivate polls for a run in progress; kMaxPassWaitMs caps the pause
// between passes, so events with long or never-due intervals are still looked at about once a
// second.
constexpr uint32_t kDeactivateWaitMs = 60000;
constexpr uint32_t kDeactivatePollMs = 5;
constexpr int64_t kMaxPassWaitMs = 1000;

// Tick 0 marks an event as due at the next pass, so a real tick of 0 is
// recorded as 1.
uint32_t StampNow() {
  const uint32_t now = TickNow();
  return now ? now : 1;
}

}  // namespace

bool TimersFinalizing() { return g_finalizing.load(); }
void SetTimersFinalizing(bool value) { g_finalizing.store(value); }

// ---------------------------------------------------------------------------
// The timer thread.

class TxTimer::TxTimerThread : public TExThread {
 public:
  explicit TxTimerThread(const std::string& name) : TExThread(true, name) {
    // The thread object frees itself when it ends, so TxTimer keeps only a raw pointer to it.
    SetFreeOnTerminate(true);
  }

  // The entry is added and the minimum wait recomputed under the list lock; the signal comes after
  // the lock is released, so a loop blocked on an empty list or inside a pass wait wakes and sees
  // the new entry.
  void Add(RefPtr<ITxEvent> event) {
    {
      std::lock_guard<std::mutex> lock(list_mu_);
      events_.push_back(std::move(event));
      RecomputeLocked();
    }
    queue_event_.SetEvent();
  }

  void Remove(ITxEvent* event) {
    // Declared before the guard, so it is destroyed after the lock is released; the event's last
    // release, and its destructor's Unlink, then run without list_mu_ held.
    RefPtr<ITxEvent> dropped;  // released outside the lock
    std::lock_guard<std::mutex> lock(list_mu_);
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (it->get() == event) {
        dropped = std::move(*it);
        events_.erase(it);
        break;
      }
    }
    // No signal is sent: a smaller list can only lengthen the wait, and the loop rereads the
    // minimum at its next pass.
    RecomputeLocked();
  }

  void Clear() {
    // Unlinking works on a copy so each event's own lock is taken without list_mu_ held; entries
    // that are not ITxTimerEvent are skipped by the dynamic_cast.
    std::vector<RefPtr<ITxEvent>> snapshot;
    {
      std::lock_guard<std::mutex> lock(list_mu_);
      snapshot = events_;
    }
    for (const auto& event : snapshot)
      if (auto* timer_event = dynamic_cast<ITxTimerEvent*>(event.get())) timer_event->Unlink();
    // As in Remove, the swapped-out references are released after the guard goes out of scope.
    std::vector<RefPtr<ITxEvent>> dropped;  // released outside the lock
    std::lock_guard<std::mutex> lock(list_mu_);
    dropped.swap(events_);
    RecomputeLocked();
  }

  int Count() {
    std::lock_guard<std::mutex> lock(list_mu_);
    return static_cast<int>(events_.size());
  }

  void Recompute() {
    std::lock_guard<std::mutex> lock(list_mu_);
    RecomputeLocked();
  }

  // Only ever lowers the stored wait, and negative intervals are ignored. On failure
  // compare_exchange_weak reloads current, and the loop stops once another writer has stored
  // something no larger. Example: stored 1000, interval 200 gives 200 and a signal that ends the
  // current pass wait early.
  void LowerMinWait(int32_t interval) {
    if (interval < 0) return;
    uint32_t current = min_wait_time_.load();
    while (static_cast<uint32_t>(interval) < current) {
      if (min_wait_time_.compare_exchange_weak(current, static_cast<uint32_t>(interval))) {
        queue_event_.SetEvent();
        return;
      }
    }
  }

  void Wake() { queue_event_.SetEvent(); }

  // Also clears the events and wakes the loop; a thread parked at module
  // end goes on to finish.
  void Terminate() override {
    // The base call runs first so the loop condition and the park predicate already see the stop
    // flag when Clear and the wake-ups follow.
    TExThread::Terminate();
    Clear();
    queue_event_.SetEvent();
    { std::lock_guard<std::mutex> lock(park_mu_); }
    // Locking and unlocking park_mu_ just before the notify means a thread that has checked the
    // predicate but is not yet waiting cannot miss this notification.
    park_cv_.notify_all();
  }

  bool Enabled() const { return enabled_.load(); }
  void SetEnabled(bool value) { enabled_.store(value); }
  bool InSynchronize() const { return in_synchronize_.load(); }
  uint64_t Wakes() const { return wakes_.load(); }

 protected:
  void Execute() override;

 private:
  // The smallest interval of the active events, at most 1000 ms. Events that
  // are never due (negative interval) do not count.
  void RecomputeLocked() {
    int64_t smallest = kMaxPassWaitMs;
    for (const auto& event : events_) {
      if (!event->GetActive()) continue;
      const int32_t interval = event->GetInterval();
      if (interval >= 0 && interval < smallest) smallest = interval;
    }
    // With no active event, or only never-due ones, 1000 is stored. Example: active intervals 250
    // and -1 give 250.
    min_wait_time_.store(static_cast<uint32_t>(smallest));
  }

  void Dispatch(ITxTimerEvent* event);
  void Running(ITxTimerEvent* event);

  Mutex list_mu_;
  std::vector<RefPtr<ITxEvent>> events_;
  // Reset by the loop itself after each wait it returns from.
  Event queue_event_{true, false};
  std::atomic<bool> enabled_{true};
  std::atomic<bool> in_synchronize_{false};
  std::atomic<uint64_t> wakes_{0};
  // Where the thread waits after the module ended, until it is terminated.
  Mutex park_mu_;
  std::condition_variable park_cv_;
  // Written by list changes and by events; the loop reads it only when a pass starts.
  std::atomic<uint32_t> min_wait_time_{0};
};

// Each loop turn handles at most the event at index. Past the end of the list, the loop waits
// min_wait ms (or until signalled), then starts again at 0 with the stored minimum. IsReadyToRun
// lowers min_wait to the time left of events not yet due, and each run's length is subtracted from
// it. Example: 1000, an event 300 ms from due gives 300, and a 50 ms run leaves a 250 ms wait.
void TxTimer::TxTimerThread::Execute() {
  size_t index = 0;
  int64_t min_wait = kMaxPassWaitMs;
  while (!Terminated() && !TimersFinalizing()) {
    try {
      if (!enabled_.load()) {
        SleepMs(250);
        continue;
      }
      size_t count;
      {
        std::lock_guard<std::mutex> lock(list_mu_);
        count = events_.size();
      }
      // An empty list waits without limit until Add or Terminate signals.
      if (count == 0) {
        queue_event_.WaitFor(kInfinite);
        queue_event_.ResetEvent();
        ++wakes_;
        continue;
      }
      if (index >= count) {
        // Zero or less means an event is already due or runs used up the wait, so the next pass
        // starts at once.
        if (min_wait > 0) {
          if (queue_event_.WaitFor(static_cast<uint32_t>(min_wait)) == kSignaled)
            queue_event_.ResetEvent();
          ++wakes_;
        }
        index = 0;
        min_wait = min_wait_time_.load();
        continue;
      }
      // The list entry and these two holds are the timer's own references.
      RefPtr<ITxEvent> event;
      {
        std::lock_guard<std::mutex> lock(list_mu_);
        // Checked again under the lock because the list may have shrunk since count was read; the
        // event is then empty and index simply advances.
        if (index < events_.size()) event = events_[index];
      }
      if (event) {
        // Only TxTimer::AddEvent fills the list: every entry is a timer event.
        RefPtr<ITxTimerEvent> timer_event(static_cast<ITxTimerEvent*>(event.get()));
        if (timer_event && timer_event->IsReadyToRun(min_wait)) {
          const uint32_t start = TickNow();
          // Runs even when Dispatch throws, so pending is always cleared and the last time stamped
          // at the end of the run, which is where the next interval starts.
          ScopeExit after_run([&] {
            timer_event->ClearPending();
            min_wait -= timer_event->SetRunTime(start);
          });
          // Terminate may arrive during a pass; a due event then gets its pending and time reset
          // but does not run.
          if (!Terminated()) Dispatch(timer_event.get());
        }
      }
      ++index;
    } catch (const std::exception& e) {
      // The event has just run, so the same position moves on next time.
      HandleAppException(e);
    } catch (...) {
    }
  }
  // Reached without termination only when the finalizing flag ended the loop.
  if (!Terminated()) {
    // The module has ended: stay here (the timer that owns this thread may
    // still use it) until that timer goes.
    std::unique_lock<std::mutex> lock(park_mu_);
    park_cv_.wait(lock, [this] { return Terminated(); });
  }
  DebugOutput(ThreadName() + ": Timer Thread Finished");
}

void TxTimer::TxTimerThread::Dispatch(ITxTimerEvent* event) {
  // The same checks are made again on the main thread, because the timer can be disabled or the
  // event released while this thread waits there.
  if (!enabled_.load() || !event->ActiveAndUsed()) return;
  if (event->GetSynchronized() && !IsMainThread()) {
    // Keeps the thread object alive while it is blocked in SynchronizeMain.
    RefPtr<TExThread> self(this);
    in_synchronize_ = true;
    ScopeExit done([this] { in_synchronize_ = false; });
    // The main thread runs it while this thread waits; the loop's own
    // references keep the event alive, and none is added here so that the
    // usage rule still sees only the outside holders.
    SynchronizeMain([this, event] {
      if (enabled_.load() && event->ActiveAndUsed()) Running(event);
    });
  } else {
    Running(event);
  }
}

void TxTimer::TxTimerThread::Running(ITxTimerEvent* event) {
  // Checked again because the outside holders may have let go since the dispatch checks; such an
  // event is deleted instead of run.
  if (event->ActiveAndUsed())
    event->Run();
  else
    event->Delete();
}

// ---------------------------------------------------------------------------
// The link to the timer.

RefPtr<TxTimer> TxTimerVar::Get() {
  // The link's lock keeps the pointer from being cleared between the read and TryAddRef; Adopt
  // takes over the reference that TryAddRef added. A timer whose TryAddRef fails gives an empty
  // result.
  return WithLock([](TxTimer*& timer) {
    return timer && timer->TryAddRef() ? RefPtr<TxTimer>::Adopt(timer) : RefPtr<TxTimer>();
  });
}

RefPtr<TxTimer> TxTimerVar::GetAndClear() {
  return WithLock([](TxTimer*& timer) {
    // The link is cleared even when TryAddRef fails, so at most one caller ever receives the timer
    // from here.
    TxTimer* old = std::exchange(timer, nullptr);
    return old && old->TryAddRef() ? RefPtr<TxTimer>::Adopt(old) : RefPtr<TxTimer>();
  });
}

// ---------------------------------------------------------------------------
// Events.

TxTimerEvent::TxTimerEvent(TxTimer* owner, const std::string& name, int32_t interval,
                           bool synchronized, const TimerProc& handler)
    : synchronized_(synchronized),
      interval_(interval),
      name_(name),
      event_(handler ? std::make_shared<const TimerProc>(handler) : nullptr) {
  // The link holds no reference to the owner.
  owner_.SetVar(owner);
  // Counter named Event.<timer>.<event>; each run's length is reported to it by SetRunTime.
  event_time_ = TAppStatRegistry::DynCounter("Event." + owner->GetName() + "." + name);
}

TxTimerEvent::~TxTimerEvent() { Unlink(); }

bool TxTimerEvent::GetActive() {
  std::lock_guard<std::mutex> lock(mu_);
  return active_ && !deleting_;
}

TimerProc TxTimerEvent::GetEvent() {
  std::lock_guard<std::mutex> lock(mu_);
  return event_ ? *event_ : TimerProc{};
}

int32_t TxTimerEvent::GetInterval() {
  std::lock_guard<std::mutex> lock(mu_);
  return interval_;
}

bool TxTimerEvent::GetSynchronized() {
  std::lock_guard<std::mutex> lock(mu_);
  return synchronized_;
}

void TxTimerEvent::SetActive(bool value) {
  if (value)
    Activate();
  else
    Deactivate(true);
}

void TxTimerEvent::SetInterval(int32_t value) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    interval_ = value;
  }
  // This only lowers the thread's wait; a larger interval shows up at the next recompute or
  // through the events' own remaining times.
  if (RefPtr<TxTimer> timer = owner_.Get()) timer->UpdateCheckTime(value);
}

void TxTimerEvent::SetSynchronized(bool value) {
  std::lock_guard<std::mutex> lock(mu_);
  synchronized_ = value;
}

RefPtr<IBasicTxTimer> TxTimerEvent::GetTimer() { return owner_.Get(); }

// A second call, or a call on a deleting event, returns before the timer is touched. A never-run
// event with a non-zero interval is stamped now, so it is first due one interval later; with
// interval 0 the time stays 0 and it is due at the next pass.
void TxTimerEvent::Activate() {
  int32_t interval;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (active_ || deleting_) return;
    if (last_time_ == 0 && interval_ != 0) last_time_ = StampNow();
    active_ = true;
    interval = interval_;
  }
  if (RefPtr<TxTimer> timer = owner_.Get()) timer->UpdateCheckTime(interval);
}

void TxTimerEvent::Deactivate(bool wait) {
  bool was;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Counting pending as well means that deactivating an event whose run is in progress still
    // recomputes and waits.
    was = active_ || pending_;
    active_ = false;
  }
  RefPtr<TxTimer> timer = owner_.Get();
  if (!timer) return;
  // A short interval of this event no longer keeps the thread awake.
  if (was) timer->RecomputeCheckTime();
  // No wait from inside the event's own run or on the timer thread, which would be waiting on its
  // own progress.
  if (!was || !wait || IsInEvent() || timer->IsInTimerThread()) return;
  const bool on_main = IsMainThread();
  const uint32_t start = TickNow();
  bool timed_out = false;
  while (IsPending()) {
    if (timer->ThreadTerminated()) break;
    if (TickDiff(start, TickNow()) >= kDeactivateWaitMs) {
      timed_out = true;
      break;
    }
    // The main thread keeps serving synchronized calls while it polls, so a synchronized run
    // waiting for it can finish.
    if (on_main)
      CheckSynchronize(kDeactivatePollMs);
    else
      SleepMs(kDeactivatePollMs);
  }
  // The timer reference is dropped before a possible throw.
  timer.reset();
  if (timed_out && !IsInEvent())
    throw Exception("Timeout waiting for event \"" + name_ + "\" to be deactivated");
}

bool TxTimerEvent::Restart(int32_t interval) {
  int32_t current;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (deleting_) return false;
    if (interval > 0) interval_ = interval;
    // Last time 0 makes the event due at the next pass; the Wake ends the current wait so that
    // pass starts without delay.
    last_time_ = 0;
    active_ = true;
    current = interval_;
  }
  if (RefPtr<TxTimer> timer = owner_.Get()) {
    timer->UpdateCheckTime(current);
    timer->TimerThread()->Wake();
  }
  return true;
}

bool TxTimerEvent::Reset(int32_t interval) {
  int32_t current;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (deleting_) return false;
    if (interval > 0) interval_ = interval;
    // Stamped now, so the next run comes a full interval later; interval 0 or less keeps the
    // current one.
    last_time_ = StampNow();
    active_ = true;
    current = interval_;
  }
  if (RefPtr<TxTimer> timer = owner_.Get()) timer->UpdateCheckTime(current);
  return true;
}

void TxTimerEvent::Delete() {
  // Keeps the event alive to the end even when RemoveEvent drops its last list reference.
  RefPtr<ITxTimerEvent> self(this);
  std::shared_ptr<const TimerProc> dropped_handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (deleting_) return;
    // Once set, repeat calls return at once, GetActive reads false, Restart and Reset fail and
    // IsReadyToRun refuses to start a run.
    deleting_ = true;
    dropped_handler.swap(event_);
  }
  // The handler and whatever it captured are destroyed outside mu_; a run in progress keeps its
  // own copy.
  dropped_handler.reset();
  // Waits for a run in progress on another thread before the owned handler object is released and
  // the event leaves the list.
  Deactivate(true);
  std::shared_ptr<TimerEventHandler> handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handler.swap(handler_);
  }
  handler.reset();
  // GetAndClear makes sure the entry is removed by one call only.
  if (RefPtr<TxTimer> timer = owner_.GetAndClear()) timer->RemoveEvent(this);
}

void TxTimerEvent::Unlink() {
  owner_.SetVar(nullptr);
  // Declared before the lock scope, so the owned object is destroyed after mu_ is released.
  std::shared_ptr<TimerEventHandler> handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handler.swap(handler_);
  }
}

uint32_t TxTimerEvent::GetLastTime() {
  std::lock_guard<std::mutex> lock(mu_);
  return last_time_;
}

void TxTimerEvent::SetLastTime(uint32_t value) {
  std::lock_guard<std::mutex> lock(mu_);
  last_time_ = value;
}

uint32_t TxTimerEvent::SetRunTime(uint32_t last_executed) {
  const uint32_t now = TickNow();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Tick 0 is recorded as 1, as in StampNow, because 0 means due now.
    last_time_ = now ? now : 1;
  }
  // Unsigned subtraction gives the right length across tick wrap-around. Example: start
  // 0xFFFFFFF0, now 0x10 gives 0x20 = 32.
  const uint32_t elapsed = now - last_executed;
  event_time_->Val(static_cast<int64_t>(elapsed));
  return elapsed;
}

bool TxTimerEvent::IsReadyToRun(int64_t& min_wait) {
  // An event nobody outside holds is deleted here, before mu_ is taken, since Delete takes that
  // lock itself.
  if (!IsUsed()) {
    Delete();
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  const uint32_t elapsed = TickDiff(last_time_, TickNow());
  // A last time of 0 means due now, whatever the tick count reads.
  if (interval_ >= 0 && (last_time_ == 0 || elapsed >= static_cast<uint32_t>(interval_))) {
    // Due but blocked: returns false without lowering min_wait, because the next pass checks it
    // again.
    if (!active_ || pending_ || deleting_) return false;
    pending_ = true;
    // Records the thread the run will happen on, so IsInEvent recognises calls made from inside
    // the handler.
    thread_id_ = synchronized_ ? MainThreadId() : CurrentThreadId();
    return true;
  }
  if (last_time_ != 0 && interval_ >= 0) {
    // Example: interval 500 with 320 elapsed lowers min_wait to 180. A negative interval is never
    // due and never lowers the wait.
    const int64_t remaining = static_cast<int64_t>(interval_) - static_cast<int64_t>(elapsed);
    if (remaining < min_wait) min_wait = remaining;
  }
  return false;
}

bool TxTimerEvent::ActiveAndUsed() { return GetActive() && IsUsed(); }

void TxTimerEvent::ClearPending() {
  std::lock_guard<std::mutex> lock(mu_);
  pending_ = false;
  thread_id_ = 0;
}

void TxTimerEvent::Run() {
  std::shared_ptr<const TimerProc> handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A copy taken under the lock, so a concurrent Delete that swaps event_ out leaves this run's
    // handler intact.
    handler = event_;
  }
  if (!handler || !handler->proc) return;
  // Keeps the event alive if the handler releases the last outside reference, for example through
  // DelEvent.
  RefPtr<ITxTimerEvent> hold(this);
  handler->proc(this);
}

bool TxTimerEvent::IsPending() {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_;
}

bool TxTimerEvent::IsInEvent() {
  const uint32_t self = CurrentThreadId();
  std::lock_guard<std::mutex> lock(mu_);
  // True on the recorded run thread, and also on the main thread whenever a synchronized event is
  // pending, including while its run is still waiting for the main thread.
  return (thread_id_ != 0 && self == thread_id_) || (synchronized_ && pending_ && IsMainThread());
}

void TxTimerEvent::SetHandler(std::shared_ptr<TimerEventHandler> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

// ---------------------------------------------------------------------------
// The timer.

TxTimer::TxTimer(const std::string& name) : name_(name) {
  // The thread frees itself when it ends: the reference is its own.
  thread_ = NewThread<TxTimerThread>(name).Detach();
  thread_->Start();
}

TxTimer::~TxTimer() {
  // Once told to stop, the thread may end and free itself at any moment.
  RefPtr<TExThread> hold(thread_);
  // The hold above keeps the thread object alive across this call, since it may free itself once
  // told to stop; thread_ must not be used after the hold is released.
  thread_->Terminate();
  hold.reset();
  DebugOutput("Timer (" + name_ + ") finalized...");
}

RefPtr<ITxTimerEvent> TxTimer::AddEvent(int32_t interval_ms, const std::string& name,
                                        const TimerProc& timer_proc, bool synchronize) {
  // The event starts inactive; the list entry and the returned reference are its first two
  // holders.
  RefPtr<ITxTimerEvent> event(new TxTimerEvent(this, name, interval_ms, synchronize, timer_proc));
  thread_->Add(event);
  return event;
}

RefPtr<ITxTimerEvent> TxTimer::AddEvent(int32_t interval_ms, const TimerProc& timer_proc,
                                        bool synchronize) {
  return AddEvent(interval_ms, timer_proc.owner_class + ":Timer Event", timer_proc, synchronize);
}

void TxTimer::DelEvent(RefPtr<ITxTimerEvent>& event) {
  RefPtr<ITxTimerEvent> taken;
  // The caller's variable is emptied before Delete, which may wait or throw.
  taken.swap(event);
  if (taken) taken->Delete();
}

bool TxTimer::IsInTimerThread() { return CurrentThreadId() == thread_->ThreadID(); }

void TxTimer::Clear() { thread_->Clear(); }

int TxTimer::GetCount() { return thread_->Count(); }

bool TxTimer::GetEnabled() { return thread_->Enabled(); }

bool TxTimer::DoSetEnabled(bool value) {
  if (value) {
    thread_->SetEnabled(true);
    return true;
  }
  TxTimerThread* thread = thread_;
  // The lambda captures the raw thread pointer, not the timer.
  return SyncEvent([thread] { thread->SetEnabled(false); }, 0, 60000, false, "");
}

void TxTimer::UpdateCheckTime(int32_t new_interval) { thread_->LowerMinWait(new_interval); }

void TxTimer::RecomputeCheckTime() { thread_->Recompute(); }

uint64_t TxTimer::WakeCount() const { return thread_->Wakes(); }

uint32_t TxTimer::TimerThreadId() const { return thread_->ThreadID(); }

bool TxTimer::InSynchronize() const { return thread_->InSynchronize(); }

bool TxTimer::ThreadTerminated() const { return thread_->Terminated(); }

void TxTimer::RemoveEvent(ITxEvent* event) { thread_->Remove(event); }

}  // namespace vt
