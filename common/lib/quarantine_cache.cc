#include "common/lib/quarantine_cache.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "common/lib/app_timer.h"
#include "common/lib/long_lived.h"
#include "common/lib/main_thread.h"
#include "common/lib/ticks.h"
#include "common/lib/timer_synchronizer.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/thread.h"

namespace vt {
namespace {

struct QuarantineItem {
  std::function<void()> action;
  uint32_t created;
  int live_time;
};

// The cache's state. The stored actions are touched by the timer's thread
// (through the synchronizer and the cleanup event) and, once both are gone,
// by the thread that stops the cache.
class QuarantineState {
 public:
  // Lives for the whole process (objects are released until the very end);
  // a library's unload frees it.
  static QuarantineState& Get();

  void Start() {
    // One start or stop at a time; a second start finds the first one's.
    std::lock_guard<std::mutex> starting(start_mu_);
    RefPtr<ITxTimer> timer = AppTimer();
    if (!timer) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (synchronizer_) return;
    }
    RefPtr<IDataSynchronizer> synchronizer(
        new TTimerDataSynchronizer(timer, 1000, false, "TTimerDataSynchronizer", false));
    RefPtr<ITxTimerEvent> cleanup =
        timer->AddEvent(1000, "Quarantine Cleanup",
                        TimerProc{[this](ITxTimerEvent*) { Cleanup(false); }, ""}, false);
    if (cleanup) cleanup->Activate();
    std::lock_guard<std::mutex> lock(mu_);
    synchronizer_ = std::move(synchronizer);
    cleanup_ = std::move(cleanup);
  }

  void Stop() {
    std::lock_guard<std::mutex> stopping(start_mu_);
    RefPtr<IDataSynchronizer> synchronizer;
    RefPtr<ITxTimerEvent> cleanup;
    {
      std::lock_guard<std::mutex> lock(mu_);
      synchronizer.swap(synchronizer_);
      cleanup.swap(cleanup_);
    }
    // Stores still queued reach the list before the synchronizer stops.
    if (synchronizer) synchronizer->Finalize();
    if (cleanup) cleanup->Delete();
    Cleanup(true);
    // Its own release comes back here and runs at once.
    synchronizer.reset();
  }

  void Add(std::function<void()> action, int live_time) {
    RefPtr<IDataSynchronizer> synchronizer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      synchronizer = synchronizer_;
    }
    if (synchronizer) {
      pending_.fetch_add(1);
      const uint32_t created = TickNow();
      auto shared = std::make_shared<std::function<void()>>(std::move(action));
      const bool accepted = synchronizer->Synchronize([this, shared, created, live_time] {
        std::lock_guard<std::mutex> lock(items_mu_);
        items_.push_back(QuarantineItem{std::move(*shared), created, live_time});
      });
      if (accepted) return;
      pending_.fetch_sub(1);
      action = std::move(*shared);
    }
    RunQuietly(action);
  }

  int Pending() const { return pending_.load(); }

 private:
  static void RunQuietly(const std::function<void()>& action) {
    try {
      if (action) action();
    } catch (...) {
    }
  }

  // Runs the actions whose age in whole seconds exceeds their lifetime, or
  // all of them.
  void Cleanup(bool all) {
    std::vector<QuarantineItem> due;
    {
      std::lock_guard<std::mutex> lock(items_mu_);
      const uint32_t now = TickNow();
      std::vector<QuarantineItem> kept;
      for (QuarantineItem& item : items_) {
        if (all || static_cast<int64_t>(TickDiff(item.created, now) / 1000) > item.live_time)
          due.push_back(std::move(item));
        else
          kept.push_back(std::move(item));
      }
      items_.swap(kept);
    }
    // Outside the lock: an action may release objects that come back here.
    for (QuarantineItem& item : due) {
      RunQuietly(item.action);
      item.action = nullptr;
      pending_.fetch_sub(1);
    }
  }

  Mutex start_mu_;
  Mutex mu_;
  RefPtr<IDataSynchronizer> synchronizer_;
  RefPtr<ITxTimerEvent> cleanup_;
  Mutex items_mu_;
  std::vector<QuarantineItem> items_;
  std::atomic<int> pending_{0};
};

LongLived<QuarantineState> g_quarantine_state;

QuarantineState& QuarantineState::Get() { return g_quarantine_state.Get(); }

}  // namespace

void TQuarantineCache::Add(std::function<void()> action, int live_time) {
  QuarantineState::Get().Add(std::move(action), live_time);
}

bool TQuarantineCache::WaitFor(uint32_t wait_ms) {
  const uint32_t start = TickNow();
  while (Pending() > 0) {
    if (TickDiff(start, TickNow()) >= wait_ms) return false;
    if (IsMainThread())
      CheckSynchronize(150);
    else
      SleepMs(150);
  }
  return true;
}

int TQuarantineCache::Pending() { return QuarantineState::Get().Pending(); }

void InitQuarantineCache() { QuarantineState::Get().Start(); }

void DoneQuarantineCache() { QuarantineState::Get().Stop(); }

}  // namespace vt
