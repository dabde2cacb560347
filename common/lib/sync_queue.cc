#include "common/lib/sync_queue.h"

#include <chrono>

namespace vt {

bool SlotSemaphore::TryAcquire() {
  if (closed_.load()) return false;
  int count = count_.load();
  while (count > 0)
    if (count_.compare_exchange_weak(count, count - 1)) return true;
  return false;
}

SlotSemaphore::Result SlotSemaphore::Acquire(uint32_t timeout_ms) {
  if (TryAcquire()) return kAcquired;
  std::unique_lock<std::mutex> lock(mu_);
  // Counted before the places are looked at again: a release after this
  // point sees the waiter and wakes it.
  ++waiters_;
  bool acquired = false;
  cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
               [this, &acquired] { return closed_.load() || (acquired = TryAcquire()); });
  --waiters_;
  if (acquired) return kAcquired;
  return closed_.load() ? kClosed : kTimeout;
}

void SlotSemaphore::Release(int n) {
  if (n <= 0) return;
  count_.fetch_add(n);
  if (waiters_.load() > 0) WakeWaiters();
}

void SlotSemaphore::Close() {
  closed_.store(true);
  WakeWaiters();
}

void SlotSemaphore::WakeWaiters() {
  { std::lock_guard<std::mutex> lock(mu_); }
  cv_.notify_all();
}

}  // namespace vt
