/*
 * Runs a synchronizer's tasks from a timer event. The proxy's inner TTimerSynchronizer owns a
 * TTimerSynchronizerEvent link. The link holds a reference back to the inner and the timer event
 * whose handler runs ProcessQueue(0) on each tick. The first Finalize on the inner goes through
 * the link, which runs the queue, deletes the event and finalizes the inner. It does this on the
 * tick thread when it can get there, and on the calling thread otherwise. The link then drops its
 * reference, which undoes the cycle between the two.
 */
#include "common/lib/timer_synchronizer.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "common/lib/main_thread.h"
#include "diagnostics/messages.h"
#include "platform/mutex.h"
#include "platform/thread.h"

namespace vt {

class TTimerDataSynchronizer::TTimerSynchronizer : public TBasicDataSynchronizer {
 public:
  TTimerSynchronizer(const std::string& name, bool bubbling) : TBasicDataSynchronizer(name) {
    SetBubbling(bubbling);
  }

  void Attach(std::unique_ptr<TTimerSynchronizerEvent> link) { link_ = std::move(link); }
  void Finalize() override;
  // For a timer that no longer runs events: what is queued runs here.
  void FinalizeHere() { DoFinalize(); }

 protected:
  ~TTimerSynchronizer() override;

 private:
  // Owned by the inner, while the link in turn holds the inner until it is finalized.
  std::unique_ptr<TTimerSynchronizerEvent> link_;
};

// The link between the synchronizer and its timer event. It holds the
// synchronizer until it is finalized, so the event's handler always finds it.
class TTimerDataSynchronizer::TTimerSynchronizerEvent {
 public:
  TTimerSynchronizerEvent(RefPtr<IBasicTxTimer> timer, RefPtr<IDataSynchronizer> synchronizer,
                          bool synchronized)
      : timer_(std::move(timer)),
        synchronizer_(std::move(synchronizer)),
        synchronized_(synchronized) {}

  ~TTimerSynchronizerEvent() {
    // An event still tied to a timer at this point is deleted here and logged, because its handler
    // targets the inner through a raw pointer.
    RefPtr<ITxTimerEvent> event = TakeEvent();
    if (event && event->GetTimer()) {
      TMessagesList::ConsoleLog("Couldn't finalize Synchronizer timer of " + timer_->GetName());
      // Its handler would reach freed memory.
      event->Delete();
    }
  }
  TTimerSynchronizerEvent(const TTimerSynchronizerEvent&) = delete;
  TTimerSynchronizerEvent& operator=(const TTimerSynchronizerEvent&) = delete;

  void Register(const std::string& name, int32_t interval_ms, TBasicDataSynchronizer* target) {
    if (!timer_) return;
    RefPtr<ITxTimerEvent> event = timer_->AddEvent(
        interval_ms, name + ":Event",
        TimerProc{[target](ITxTimerEvent*) { target->ProcessQueue(0); }, "TTimerDataSynchronizer"},
        synchronized_);
    std::lock_guard<std::mutex> lock(mu_);
    event_ = std::move(event);
  }
  void Activate() {
    std::lock_guard<std::mutex> lock(mu_);
    if (event_) event_->Activate();
  }

  bool Finalized() const { return finalized_.load(); }

  void Finalize() {
    // Only the first call does the work; every later call returns at once.
    if (finalized_.exchange(true)) return;
    RefPtr<IDataSynchronizer> synchronizer = synchronizer_;
    auto* target = static_cast<TTimerSynchronizer*>(synchronizer.get());
    // Whichever thread gets to the two steps first does them.
    auto claimed = std::make_shared<std::atomic<bool>>(false);
    ThreadMethod steps = [this, synchronizer, claimed] {
      if (claimed->exchange(true)) return;
      synchronizer->ProcessQueue(0);
      DeleteEvent();
      synchronizer->Finalize();
    };
    // Already on the thread that runs the ticks, so the steps run right away.
    if (OnTickThread()) {
      steps();
    } else {
      bool done = false;
      if (EventLinked()) {
        if (synchronized_) {
          // The dispatch to the main thread counts as done; the steps themselves claim the work.
          SynchronizeMain(steps);
          done = true;
        } else {
          // Reports whether the timer's thread ran the steps.
          done = timer_->Synchronize(steps);
        }
      }
      // When no dispatch ran the steps and they have not claimed the work, the caller deletes the
      // event and then runs the inner's finalization itself.
      if (!done && !claimed->exchange(true)) {
        DeleteEvent();
        target->FinalizeHere();
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Dropping the link's reference undoes the cycle between the link and the inner.
    synchronizer_.reset();  // the caller still holds it
  }

 private:
  bool OnTickThread() {
    if (synchronized_) return IsMainThread();
    return timer_ && timer_->IsInTimerThread();
  }
  bool EventLinked() {
    std::lock_guard<std::mutex> lock(mu_);
    return event_ && event_->GetTimer();
  }
  RefPtr<ITxTimerEvent> TakeEvent() {
    std::lock_guard<std::mutex> lock(mu_);
    return RefPtr<ITxTimerEvent>(std::move(event_));
  }
  void DeleteEvent() {
    // Waits for a tick in progress on another thread.
    if (RefPtr<ITxTimerEvent> event = TakeEvent()) event->Delete();
  }

  Mutex mu_;
  RefPtr<ITxTimerEvent> event_;
  const RefPtr<IBasicTxTimer> timer_;
  RefPtr<IDataSynchronizer> synchronizer_;
  std::atomic<bool> finalized_{false};
  const bool synchronized_;
};

TTimerDataSynchronizer::TTimerSynchronizer::~TTimerSynchronizer() = default;

void TTimerDataSynchronizer::TTimerSynchronizer::Finalize() {
  // With no link, or when the link is already finalized (the steps calling back in), the base
  // finalization runs; otherwise the work goes through the link.
  if (!link_ || link_->Finalized()) {
    TBasicDataSynchronizer::Finalize();
    return;
  }
  link_->Finalize();
}

TTimerDataSynchronizer::TTimerDataSynchronizer(RefPtr<IBasicTxTimer> timer, int32_t interval_ms,
                                               bool sync, const std::string& name, bool bubbling) {
  RefPtr<TTimerSynchronizer> inner(new TTimerSynchronizer(name, bubbling));
  // The link takes a reference to the inner, which it holds until it is finalized.
  auto link = std::make_unique<TTimerSynchronizerEvent>(std::move(timer), inner, sync);
  link->Register(name, interval_ms, inner.get());
  TTimerSynchronizerEvent* raw = link.get();
  inner->Attach(std::move(link));
  SetInner(inner);
  // Activated last, so the first tick finds the link attached and the inner installed.
  raw->Activate();
}

TTimerDataSynchronizer::~TTimerDataSynchronizer() {
  // Finalizes only when not done yet, so the link's work runs at most once.
  if (!IsFinalized()) Finalize();
}

}  // namespace vt
