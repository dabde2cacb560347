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
    if (const WakeMainThreadFn wake = wake_proc_.load()) wake();
  }

  void WaitDone(const std::shared_ptr<SyncCall>& call) {
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [&] { return call->done; });
  }

  bool Check(uint32_t wait_ms) {
    std::deque<std::shared_ptr<SyncCall>> batch;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (calls_.empty() && wait_ms != 0) {
        const uint64_t seen = wake_generation_;
        arrived_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                          [&] { return !calls_.empty() || wake_generation_ != seen; });
      }
      batch.swap(calls_);
    }
    for (const auto& call : batch) {
      try {
        call->method();
      } catch (const std::exception& e) {
        if (call->synchronous)
          call->error = std::current_exception();
        else
          HandleAppException(e);
      } catch (...) {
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
  std::atomic<WakeMainThreadFn> wake_proc_{nullptr};
};

// Never destroyed: worker threads may still post while statics go away.
LongLived<MainQueue> g_queue;
MainQueue& Queue() { return g_queue.Get(); }

}  // namespace

void SynchronizeMain(const ThreadMethod& method) {
  if (IsMainThread()) {
    method();
    return;
  }
  auto call = std::make_shared<SyncCall>();
  call->method = method;
  call->synchronous = true;
  Queue().Post(call);
  Queue().WaitDone(call);
  if (call->error) std::rethrow_exception(call->error);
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
