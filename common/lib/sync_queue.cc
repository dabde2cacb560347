#include "common/lib/sync_queue.h"

#include <chrono>

namespace vt {

bool SlotSemaphore::TryAcquire() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || count_ <= 0) return false;
  --count_;
  return true;
}

SlotSemaphore::Result SlotSemaphore::Acquire(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                    [this] { return closed_ || count_ > 0; }))
    return kTimeout;
  if (closed_) return kClosed;
  --count_;
  return kAcquired;
}

void SlotSemaphore::Release(int n) {
  if (n <= 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    count_ += n;
  }
  if (n == 1)
    cv_.notify_one();
  else
    cv_.notify_all();
}

void SlotSemaphore::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace vt
