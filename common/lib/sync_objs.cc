/*
 * Implements the condition-variable event, the re-entrant critical section with its polling timed
 * entry, and the spinning lightweight event. TXCriticalSection pairs a recursive mutex with owner_
 * and depth_, which only the owning thread writes, so IsLockedAndOwned and Release can tell the
 * owner from other threads without taking a lock.
 */
#include "common/lib/sync_objs.h"

#include <chrono>
#include <thread>

#include "common/lib/main_thread.h"
#include "platform/clock.h"
#include "platform/scope_exit.h"
#include "platform/thread.h"

namespace vt {

void Event::SetEvent() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    signaled_ = true;
  }
  // A manual-reset event stays signalled, so every waiter may proceed; an auto-reset one is
  // consumed by the first waiter, so only one is woken.
  if (manual_reset_)
    cv_.notify_all();
  else
    cv_.notify_one();
}

void Event::ResetEvent() {
  std::lock_guard<std::mutex> lock(mu_);
  signaled_ = false;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> lock(mu_);
  return signaled_;
}

WaitResult Event::WaitFor(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  const auto is_set = [this] { return signaled_; };
  if (timeout_ms == kInfinite)
    cv_.wait(lock, is_set);
  else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), is_set))
    return kTimedOut;
  if (!manual_reset_) signaled_ = false;
  return kSignaled;
}

TXCriticalSection::TXCriticalSection(std::string name) : name_(std::move(name)) {}

bool TXCriticalSection::TryLockNow(uint32_t self) {
  if (!mu_.try_lock()) return false;
  owner_.store(self, std::memory_order_relaxed);
  ++depth_;
  return true;
}

bool TXCriticalSection::TryEnter(uint32_t wait_time) {
  const uint32_t self = CurrentThreadId();
  if (TryLockNow(self)) return true;
  if (wait_time == 0) return false;

  const uint32_t start = TickNow();
  const bool on_main = self == MainThreadId();
  // Counted for IsAwaited for the whole wait, the blocking path included, until leave runs on
  // return.
  ++waiters_;
  ScopeExit leave([this] { --waiters_; });

  if (wait_time == kInfinite && !on_main) {
    mu_.lock();
    owner_.store(self, std::memory_order_relaxed);
    ++depth_;
    return true;
  }

  std::this_thread::yield();
  for (;;) {
    if (TryLockNow(self)) return true;
    const uint32_t elapsed = TickDiff(start, TickNow());
    if (wait_time != kInfinite && elapsed >= wait_time) return false;
    // Until a tick has passed the main thread only yields; after that each turn services its
    // queued calls for up to 1 ms before trying again.
    if (on_main) {
      // The holder may be waiting for the main thread to run its call.
      if (elapsed != 0)
        CheckSynchronize(1);
      else
        std::this_thread::yield();
    } else {
      SleepMs(1);
    }
  }
}

void TXCriticalSection::Release() {
  if (!IsLockedAndOwned()) return;
  // Nested entries raise depth_; the owner is cleared only at the outermost Release, and before
  // the unlock, so the next owner's own store cannot be overwritten with 0.
  if (--depth_ == 0) owner_.store(0, std::memory_order_relaxed);
  mu_.unlock();
}

bool TXCriticalSection::IsLockedAndOwned() const {
  return owner_.load(std::memory_order_relaxed) == CurrentThreadId();
}

TXLightweightEvent::TXLightweightEvent(bool initial_state, int spin_count)
    : spin_count_(spin_count), state_(initial_state), event_(true, initial_state) {}

void TXLightweightEvent::ResetEvent() {
  state_.store(false);
  event_.ResetEvent();
}

void TXLightweightEvent::SetEvent() {
  state_.store(true);
  event_.SetEvent();
}

WaitResult TXLightweightEvent::WaitFor(uint32_t timeout_ms) {
  // Checks the atomic flag up to spin_count_ times with a yield between checks before blocking;
  // with a spin count of 0 it blocks at once.
  for (int i = 0; i < spin_count_; ++i) {
    if (state_.load()) return kSignaled;
    std::this_thread::yield();
  }
  return event_.WaitFor(timeout_ms);
}

}  // namespace vt
