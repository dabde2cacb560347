/*
 * Runs a synchronizer's tasks on a thread of its own. The public proxy holds an inner
 * TThreadSynchronizer, and the inner owns a TSynchronizerThread that calls the inner's
 * ProcessQueue with the current queue delay, pass after pass, until it is terminated. The
 * constructor makes the thread suspended, installs the inner, and starts the thread unless told to
 * start later, so that TThreadProcessingSynchronizer can set the step, the task limit, the wake-up
 * hook and the delay before the first pass. Finalizing the inner terminates the thread; the thread
 * then drops its reference to the synchronizer, which undoes their hold on each other.
 */
#include "common/lib/thread_synchronizer.h"

#include <mutex>

#include "common/lib/ex_thread.h"
#include "platform/mutex.h"

namespace vt {

// The thread: one pass after another until it is told to stop.
class TThreadDataSynchronizer::TSynchronizerThread : public TExThread {
 public:
  TSynchronizerThread(const std::string& name, RefPtr<IDataSynchronizer> synchronizer)
      : TExThread(true, name), synchronizer_(std::move(synchronizer)) {}

  void SetQueueDelay(uint32_t wait_ms) { queue_delay_.store(wait_ms); }

 protected:
  void Execute() override {
    while (!Terminated()) synchronizer_->ProcessQueue(queue_delay_.load());
  }
  // The synchronizer and its thread hold each other until here.
  void DoTerminate() override { synchronizer_.reset(); }

 private:
  std::atomic<uint32_t> queue_delay_{kDefaultQueueDelay};
  RefPtr<IDataSynchronizer> synchronizer_;
};

class TThreadDataSynchronizer::TThreadSynchronizer : public TBasicDataSynchronizer {
 public:
  TThreadSynchronizer(const std::string& name, bool bubbling) : TBasicDataSynchronizer(name) {
    SetBubbling(bubbling);
  }

  // Suspended until StartThread. The thread frees itself when it ends.
  void CreateThread() {
    // The thread gets a reference to this synchronizer, which it keeps until DoTerminate.
    RefPtr<TSynchronizerThread> thread =
        NewThread<TSynchronizerThread>(GetName(), RefPtr<IDataSynchronizer>(this));
    thread->SetFreeOnTerminate(true);
    std::lock_guard<std::mutex> lock(mu_);
    thread_ = thread;
    thread.Detach();  // the thread's own reference
  }
  void StartThread() {
    std::lock_guard<std::mutex> lock(mu_);
    if (thread_) thread_->Start();
  }
  void SetQueueDelay(uint32_t wait_ms) {
    std::lock_guard<std::mutex> lock(mu_);
    if (thread_) thread_->SetQueueDelay(wait_ms);
  }

 protected:
  ~TThreadSynchronizer() override = default;

  void DoFinalize() override {
    TBasicDataSynchronizer::DoFinalize();
    RefPtr<TSynchronizerThread> thread;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Emptying thread_ under the lock makes later StartThread and SetQueueDelay calls do
      // nothing, and Terminate then runs outside the lock.
      thread.swap(thread_);
    }
    if (!thread) return;
    // It ends its current pass and then itself. Nothing waits for that here:
    // a fixed pause cost every finalizing caller its length, and whoever must
    // know that the thread has gone waits for the framework's threads.
    thread->Terminate();
    thread.reset();
  }

 private:
  Mutex mu_;
  RefPtr<TSynchronizerThread> thread_;
};

TThreadDataSynchronizer::TThreadDataSynchronizer(const std::string& thread_name, bool bubbling)
    : TThreadDataSynchronizer(thread_name, bubbling, Start::kNow) {}

TThreadDataSynchronizer::TThreadDataSynchronizer(const std::string& thread_name, bool bubbling,
                                                 Start start) {
  RefPtr<TThreadSynchronizer> inner(new TThreadSynchronizer(thread_name, bubbling));
  inner_ = inner.get();
  inner->CreateThread();
  SetInner(std::move(inner));
  if (start == Start::kNow) StartThread();
}

TThreadDataSynchronizer::~TThreadDataSynchronizer() {
  // Skipped when Finalize has already run, so the proxy is not finalized a second time.
  if (!finalized_.load()) Finalize();
}

bool TThreadDataSynchronizer::IsFinalized() {
  return finalized_.load() || TBaseProxySynchronizer::IsFinalized();
}

void TThreadDataSynchronizer::Finalize() {
  // Set before the proxy finalizes, so IsFinalized reports true while the finalization is still
  // running.
  finalized_.store(true);
  TBaseProxySynchronizer::Finalize();
}

void TThreadDataSynchronizer::SetProcessingDelay(uint32_t wait_ms) {
  inner_->SetQueueDelay(wait_ms);
}

void TThreadDataSynchronizer::StartThread() { inner_->StartThread(); }

TThreadProcessingSynchronizer::TThreadProcessingSynchronizer(const std::string& name,
                                                             TThreadProcedure processing,
                                                             bool bubbling, uint32_t queue_delay,
                                                             int max_tasks,
                                                             std::function<void()> wake_up)
    : TThreadDataSynchronizer(name, bubbling, Start::kLater) {
  TThreadSynchronizer& inner = Synchronizer();
  TBasicDataSynchronizer* raw = &inner;
  // The raw pointer adds no reference to the inner. The step is skipped once the inner is
  // finalized, and also when no processing was given.
  inner.SetOnExecute([raw, processing = std::move(processing)] {
    if (!raw->IsFinalized() && processing) processing();
  });
  inner.SetMaxTasks(max_tasks);
  inner.SetOnWake(std::move(wake_up));
  // Everything is set before StartThread, so the very first pass already uses the delay and the
  // hooks.
  SetProcessingDelay(queue_delay);
  StartThread();
}

}  // namespace vt
