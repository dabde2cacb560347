#include "common/lib/data_synchronizer.h"

#include <algorithm>
#include <memory>

#include "common/lib/app_exception.h"
#include "common/lib/main_thread.h"
#include "common/lib/quarantine_cache.h"
#include "common/lib/sync_objs.h"
#include "common/lib/ticks.h"
#include "diagnostics/messages.h"
#include "platform/clock.h"
#include "platform/scope_exit.h"
#include "platform/thread.h"

namespace vt {
namespace {

// Longest wait of WaitFor, of a finalization from another thread and of one
// slice of a task wait.
constexpr uint32_t kLongWaitMs = 120000;
// Step of the waits that keep the main thread's queued calls running.
constexpr uint32_t kMainThreadStepMs = 25;

// Waits for the event up to timeout_ms; on the main thread in steps that
// service the main thread's queued calls in between.
bool WaitServicingMain(ILightweightEvent& event, uint32_t timeout_ms) {
  if (!IsMainThread()) return event.WaitFor(timeout_ms) == kSignaled;
  const uint32_t start = TickNow();
  for (;;) {
    const uint32_t elapsed = TickDiff(start, TickNow());
    if (timeout_ms != kInfinite && elapsed >= timeout_ms) return false;
    uint32_t step = kMainThreadStepMs;
    if (timeout_ms != kInfinite) step = std::min(step, timeout_ms - elapsed);
    if (event.WaitFor(step) == kSignaled) return true;
    CheckSynchronize(0);
  }
}

}  // namespace

TBasicDataSynchronizer::TBasicDataSynchronizer(const std::string& name)
    : queue_(nullptr, name, kMaxQueueItems),
      name_(name),
      pending_(TAppStatRegistry::DynCounter("Synchronizer." + name)) {}

TBasicDataSynchronizer::~TBasicDataSynchronizer() {
  if (!finalized_.load())
    TMessagesList::ConsoleLog("***** SYNCHRONIZER NOT FINALIZED: " + name_ + " ******");
  // Tasks that never ran leave the pending count as they go.
  queue_.Terminate([this](TSyncItem& item) {
    item.Clear();
    pending_->DecOne();
  });
}

int32_t TBasicDataSynchronizer::Release() noexcept {
  const int32_t n = ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (n == 0) {
    try {
      TQuarantineCache::Add([this] { delete this; }, 1);
    } catch (...) {
      delete this;
    }
  }
  return n;
}

bool TBasicDataSynchronizer::InSynchronizerThread() {
  return CurrentThreadId() == thread_id_.load();
}

bool TBasicDataSynchronizer::Synchronize(TThreadProcedure proc, RefPtr<IInterface> obj_ref) {
  if (finalized_.load()) return false;
  pending_->IncOne();
  if (InSynchronizerThread() && !bubbling_.load()) {
    ScopeExit done([this] { pending_->DecOne(); });
    if (proc) proc();
    return true;
  }
  bool accepted = false;
  {
    ScopeExit refused([&] {
      if (!accepted) pending_->DecOne();
    });
    accepted = queue_.PushAndSignal(TSyncItem{std::move(proc), std::move(obj_ref)});
  }
  if (accepted && on_wake_) on_wake_();
  return accepted;
}

bool TBasicDataSynchronizer::RunItem(TSyncItem& item) {
  ScopeExit release([&] {
    task_started_.store(0);
    item.Clear();
    pending_->DecOne();
  });
  task_started_.store(TickNow());
  try {
    if (item.method) item.method();
  } catch (const std::exception& e) {
    const std::string prefix = finalized_.load() ? "Finalized Queue:" : "Queue:";
    HandleAppException(Exception(prefix + name_ + " - " + e.what()));
    return false;
  }
  return true;
}

int TBasicDataSynchronizer::Pass(uint32_t wait_ms) {
  if (finalized_.load()) return 0;
  int ran = 0;
  {
    std::lock_guard<std::recursive_mutex> pass(pass_mu_);
    uint32_t expected = 0;
    thread_id_.compare_exchange_strong(expected, CurrentThreadId());
    TSyncItem item;
    uint32_t wait = wait_ms;
    while (!finalized_.load()) {
      if (!queue_.PopAndWait(item, wait)) break;
      wait = 0;
      const bool ok = RunItem(item);
      ++ran;
      // What is left waits for the next pass.
      if (!ok) break;
      if (on_execute_ && ran > max_tasks_) break;
    }
  }
  if (!finalized_.load() && on_execute_) {
    try {
      on_execute_();
    } catch (const std::exception& e) {
      // The step's thread must go on serving the queue.
      HandleAppException(Exception("Queue:" + name_ + " - " + e.what()));
    }
  }
  return ran;
}

void TBasicDataSynchronizer::ProcessQueue(uint32_t wait_ms) { Pass(wait_ms); }

void TBasicDataSynchronizer::WaitFor(const std::function<bool()>& condition) {
  if (!InSynchronizerThread()) throw Exception("WaitFor can be called only inside synchronize");
  if (!condition) {
    Pass(0);
    return;
  }
  const uint32_t start = TickNow();
  bool idle = false;
  do {
    if (condition()) return;
    // A pass that found nothing is followed by one that waits a moment for
    // a task instead of spinning.
    idle = Pass(idle ? 1 : 0) == 0;
  } while (TickDiff(start, TickNow()) < kLongWaitMs);
  throw Exception("WaitFor waiting too long");
}

void TBasicDataSynchronizer::Drain() {
  std::lock_guard<std::recursive_mutex> pass(pass_mu_);
  TSyncItem item;
  while (queue_.PopAndWait(item, 0)) RunItem(item);
}

void TBasicDataSynchronizer::DoFinalize() {
  if (finalized_.load()) return;
  // Nothing is accepted from here on; what was accepted still runs.
  queue_.Close();
  Drain();
  finalized_.store(true);
  if (on_do_finalize_) on_do_finalize_();
}

void TBasicDataSynchronizer::Finalize() {
  if (finalized_.load()) return;
  if (InSynchronizerThread()) {
    if (bubbling_.load()) {
      // Behind everything already queued.
      Synchronize([this] { DoFinalize(); });
    } else {
      Pass(0);
      DoFinalize();
    }
    WaitFor([this] { return finalized_.load(); });
    return;
  }
  RefPtr<ILightweightEvent> done(new TXLightweightEvent(false, 10));
  const bool accepted = Synchronize([this, done] {
    ScopeExit signal([&] { done->SetEvent(); });
    if (!finalized_.load()) DoFinalize();
  });
  if (!accepted) return;
  if (!WaitServicingMain(*done, kLongWaitMs)) {
    TraceMessage("**** Warning: Timeout on finalizing synchronizer " + name_);
    return;
  }
  // The finalizing task leaves the pending count only as its pass ends, just
  // after it signalled; waiting for that pass makes the count true on return.
  std::lock_guard<std::recursive_mutex> settle(pass_mu_);
}

TSimpleDataSynchronizer::TSimpleDataSynchronizer(const std::string& name, bool bubbling)
    : TBasicDataSynchronizer(name) {
  SetBubbling(bubbling);
  SetThreadId(CurrentThreadId());
}

// Its owner's thread may be gone: destruction counts as finalization, and
// what was never processed is dropped.
TSimpleDataSynchronizer::~TSimpleDataSynchronizer() { MarkFinalized(); }

void TSimpleDataSynchronizer::Finalize() {
  if (IsFinalized()) return;
  ProcessQueue(0);
  DoFinalize();
}

// A task whose completion can be waited for.
class TDataSynchronizerTask::TTask : public InterfacedObject<IDataSynchronizerTask> {
 public:
  explicit TTask(std::string name) : name_(std::move(name)) {}

  bool Wait(const std::string& task_name) override {
    while (!WaitServicingMain(finished_, kLongWaitMs))
      TraceMessage("************ TASK ERROR WAITING ON SYNCHRONIZER " + name_ + " (" + task_name +
                   ")");
    return true;
  }

  void Finished() { finished_.SetEvent(); }
  const std::string& Name() const { return name_; }

 private:
  TXLightweightEvent finished_{false, 10};
  const std::string name_;
};

RefPtr<IDataSynchronizerTask> TDataSynchronizerTask::Run(
    const RefPtr<IDataSynchronizer>& synchronizer, TThreadProcedure proc,
    RefPtr<IInterface> obj_ref) {
  RefPtr<TTask> task(new TTask(synchronizer->GetName()));
  if (synchronizer->InSynchronizerThread()) {
    {
      ScopeExit signal([&] { task->Finished(); });
      if (proc) proc();
    }
    return task;
  }
  // The task object rides along as the queued item's kept-alive reference.
  TTask* raw = task.get();
  const bool accepted = synchronizer->Synchronize(
      [raw, proc = std::move(proc), obj_ref = std::move(obj_ref)]() mutable {
        ScopeExit signal([&] {
          raw->Finished();
          obj_ref.reset();
        });
        if (proc) proc();
      },
      task);
  if (!accepted) {
    TraceMessage("**** [Wait Operation Skipped] Waiting on finalized synchronizer: " + raw->Name());
    task->Finished();
  }
  return task;
}

bool TDataSynchronizerTask::RunAndWait(const RefPtr<IDataSynchronizer>& synchronizer,
                                       TThreadProcedure proc, RefPtr<IInterface> obj_ref,
                                       uint32_t time_out, const std::string& task_name) {
  if (synchronizer->InSynchronizerThread()) {
    if (proc) proc();
    return true;
  }
  RefPtr<ILightweightEvent> done(new TXLightweightEvent(false, 10));
  const bool accepted = synchronizer->Synchronize(
      [done, proc = std::move(proc)] {
        ScopeExit signal([&] { done->SetEvent(); });
        if (proc) proc();
      },
      std::move(obj_ref));
  if (!accepted) {
    TraceMessage("**** [Wait Operation Skipped] Waiting on finalized synchronizer: " + task_name);
    return true;
  }
  uint32_t remaining = time_out;
  for (;;) {
    uint32_t slice;
    if (remaining == kInfinite) {
      slice = kLongWaitMs;
    } else if (remaining < kLongWaitMs) {
      slice = remaining;
    } else {
      slice = kLongWaitMs;
      remaining -= kLongWaitMs;
    }
    const bool signaled = WaitServicingMain(*done, slice);
    if (synchronizer->IsFinalized()) return true;
    if (!signaled && slice < remaining) {
      TraceMessage("************ TASK ERROR WAITING ON SYNCHRONIZER " + synchronizer->GetName() +
                   " (" + task_name + ")");
      continue;
    }
    // Taken over by the synchronizer's thread: it runs, only later.
    if (!signaled && synchronizer->PendingCount() == 0) return true;
    return signaled;
  }
}

}  // namespace vt
