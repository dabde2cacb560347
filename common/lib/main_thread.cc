/*
 * Runs functions on the main thread for other threads. Callers post SyncCall records to one
 * process-wide queue, and the main thread drains it in CheckSynchronize, running the calls in
 * order. A synchronous caller blocks in WaitDone until its call is marked done, and an exception
 * from the method is carried back and rethrown in that caller. An asynchronous call's
 * std::exception goes to HandleAppException instead. Abandoning waits, or setting a cancel flag,
 * lets a blocked caller return false; a call the main thread has not begun is then skipped.
 */
#include "common/lib/main_thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

#include "common/lib/app_exception.h"
#include "common/lib/long_lived.h"
#include "platform/mutex.h"
#include "platform/thread.h"

namespace vt {
namespace {

// One call waiting for the main thread. A synchronous caller waits on done.
struct SyncCall {
  ThreadMethod method;
  bool synchronous = false;
  bool done = false;
  // Under the queue's lock: the main thread has begun it, or its caller has
  // stopped waiting (then it never runs).
  bool running = false;
  bool abandoned = false;
  std::exception_ptr error;
};

class MainQueue {
 public:
  void Post(const std::shared_ptr<SyncCall>& call) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(call);
    }
    arrived_.notify_all();
    // The optional hook is called after the lock is released, for a main thread that waits
    // somewhere other than Check.
    if (const WakeMainThreadFn wake = wake_proc_.load()) wake();
  }

  // False when the caller stopped waiting because waits were abandoned;
  // the call then never runs (one the main thread has begun is waited for).
  bool WaitDone(const std::shared_ptr<SyncCall>& call, const std::atomic<bool>* cancel) {
    std::unique_lock<std::mutex> lock(mu_);
    // A call already running is always waited for, so its done and error are set before the caller
    // reads them.
    auto stop = [&] {
      return call->done ||
             ((abandon_ || (cancel && cancel->load(std::memory_order_acquire))) && !call->running);
    };
    if (cancel) {
      // The canceller does not know this queue: look now and then.
      while (!done_.wait_for(lock, std::chrono::milliseconds(20), stop)) {
      }
    } else {
      done_.wait(lock, stop);
    }
    if (call->done) return true;
    // Set under the lock before returning, so Check skips this call.
    call->abandoned = true;
    return false;
  }

  void SetAbandon(bool abandon) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      abandon_ = abandon;
    }
    done_.notify_all();
  }
  bool Abandoning() {
    std::lock_guard<std::mutex> lock(mu_);
    return abandon_;
  }

  bool Check(uint32_t wait_ms) {
    std::deque<std::shared_ptr<SyncCall>> batch;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (calls_.empty() && wait_ms != 0) {
        // Wake bumps the generation, which ends this wait even with no call queued; the snapshot
        // is taken before waiting.
        const uint64_t seen = wake_generation_;
        arrived_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                          [&] { return !calls_.empty() || wake_generation_ != seen; });
      }
      // The calls run without the lock, and calls posted meanwhile wait for the next Check.
      batch.swap(calls_);
    }
    for (const auto& call : batch) {
      if (call->synchronous) {
        std::lock_guard<std::mutex> lock(mu_);
        if (call->abandoned) continue;
        // Set under the same lock WaitDone uses, so a caller cannot abandon a call once it has
        // started.
        call->running = true;
      }
      try {
        call->method();
      } catch (const std::exception& e) {
        if (call->synchronous)
          call->error = std::current_exception();
        else
          HandleAppException(e);
      } catch (...) {
        // A non-std exception from an asynchronous call is dropped.
        if (call->synchronous) call->error = std::current_exception();
      }
      if (call->synchronous) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          call->done = true;
        }
        done_.notify_all();
      }
    }
    // True when any call was taken, including skipped abandoned ones.
    return !batch.empty();
  }

  void Wake() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++wake_generation_;
    }
    arrived_.notify_all();
  }

  size_t Pending() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_.size();
  }

  void SetWakeProc(WakeMainThreadFn proc) { wake_proc_.store(proc); }

 private:
  Mutex mu_;
  std::condition_variable arrived_;
  std::condition_variable done_;
  std::deque<std::shared_ptr<SyncCall>> calls_;
  uint64_t wake_generation_ = 0;
  bool abandon_ = false;
  std::atomic<WakeMainThreadFn> wake_proc_{nullptr};
};

// Never destroyed: worker threads may still post while statics go away.
LongLived<MainQueue> g_queue;
MainQueue& Queue() { return g_queue.Get(); }

}  // namespace

bool TrySynchronizeMain(const ThreadMethod& method, const std::atomic<bool>* cancel) {
  // On the main thread the method runs at once, and its exceptions reach the caller directly.
  if (IsMainThread()) {
    method();
    return true;
  }
  // Checked before posting, so no call is queued that would only be abandoned.
  if (Queue().Abandoning() || (cancel && cancel->load())) return false;
  auto call = std::make_shared<SyncCall>();
  call->method = method;
  call->synchronous = true;
  Queue().Post(call);
  if (!Queue().WaitDone(call, cancel)) return false;
  if (call->error) std::rethrow_exception(call->error);
  return true;
}

// The result is ignored, so under abandoned waits the method may never run.
void SynchronizeMain(const ThreadMethod& method) { TrySynchronizeMain(method, nullptr); }

void AbandonMainThreadWaits(bool abandon) {
  Queue().SetAbandon(abandon);
  // This also ends a Check that is waiting with an empty queue.
  WakeMainThread();
}

void QueueMain(ThreadMethod method) {
  if (IsMainThread()) {
    try {
      method();
    } catch (const std::exception& e) {
      HandleAppException(e);
    } catch (...) {
    }
    return;
  }
  auto call = std::make_shared<SyncCall>();
  call->method = std::move(method);
  Queue().Post(call);
}

// Posts even from the main thread, so the method runs at a later Check rather than now.
void ForceQueueMain(ThreadMethod method) {
  auto call = std::make_shared<SyncCall>();
  call->method = std::move(method);
  Queue().Post(call);
}

bool CheckSynchronize(uint32_t wait_ms) {
  if (!IsMainThread()) return false;
  return Queue().Check(wait_ms);
}

void WakeMainThread() { Queue().Wake(); }

void SetWakeMainThreadProc(WakeMainThreadFn proc) { Queue().SetWakeProc(proc); }

size_t PendingMainThreadCalls() { return Queue().Pending(); }

}  // namespace vt
