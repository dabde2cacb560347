// TQuickSynQueue<T>: a bounded first-in-first-out queue with any number of
// producers and one consumer. Producers append to a push list under the
// queue's lock; the consumer takes from its own pop list without the lock
// and exchanges the two lists (under the lock) only when its list is used
// up, so a busy queue costs one lock per item on the producer side and one
// per batch on the consumer side. At most max_size items wait in the push
// list; a producer that finds it full waits for a place, up to 60000 ms on
// the tick count (TickNow, which tests may speed up), and then fails with
// "(Possible deadlock)- Queue ``(<name>)`` wait time exceeded (Max
// Size:<max>/<count>)". The consumer is the first thread that pops; an item
// it pushes itself runs in the pass under way when nothing waits in the push
// list, else behind what waits there ("<name>: Bubbling queue full <count>"
// when that is full).
//
// Thread-safety: PushAndSignal, Count and Close from any thread; PopAndWait
// from the consumer only; Terminate once the consumer pops no more. What throws: PushAndSignal (the
// two texts above, and std::bad_alloc when a list cannot grow); Terminate when called twice
// (AssertionFailed).
#ifndef VT_COMMON_LIB_SYNC_QUEUE_H_
#define VT_COMMON_LIB_SYNC_QUEUE_H_

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/lib/exceptions.h"
#include "common/lib/interfaces.h"
#include "common/lib/sync_objs.h"
#include "common/lib/ticks.h"
#include "platform/mutex.h"
#include "platform/thread.h"

namespace vt {

// A list that grows by doubling and keeps its storage between uses.
template <class T>
class TSimpleList {
 public:
  explicit TSimpleList(int capacity) { SetCapacity(capacity); }

  void Add(T value) {
    if (count_ == Capacity()) Grow();
    items_[static_cast<size_t>(count_++)] = std::move(value);
  }
  void Grow() {
    int capacity = Capacity();
    while (capacity <= count_) {
      if (capacity & (1 << 30)) throw std::bad_alloc();
      capacity = capacity ? capacity * 2 : 1;
    }
    SetCapacity(capacity);
  }
  // Never below the count.
  void SetCapacity(int capacity) {
    capacity = std::max(capacity, count_);
    items_.resize(static_cast<size_t>(capacity));
    if (items_.capacity() > items_.size()) items_.shrink_to_fit();
  }
  int Capacity() const { return static_cast<int>(items_.size()); }
  int Count() const { return count_; }
  void SetCount(int count) { count_ = count; }
  T& operator[](int index) { return items_[static_cast<size_t>(index)]; }
  void swap(TSimpleList& other) noexcept {
    items_.swap(other.items_);
    std::swap(count_, other.count_);
  }

 private:
  std::vector<T> items_;
  int count_ = 0;
};

// The free places of a queue's push list. Taking and giving back places is
// lock-free; the lock is for the producers that wait.
class SlotSemaphore {
 public:
  enum Result { kAcquired, kTimeout, kClosed };

  explicit SlotSemaphore(int count) : count_(count) {}

  bool TryAcquire();
  Result Acquire(uint32_t timeout_ms);
  void Release(int n);
  // Waiters give up (kClosed) and no place is handed out any more.
  void Close();

 private:
  void WakeWaiters();

  std::atomic<int> count_;
  std::atomic<bool> closed_{false};
  std::atomic<int> waiters_{0};
  Mutex mu_;
  std::condition_variable cv_;
};

// How long a producer waits for a place when no limit of its own is given.
constexpr uint32_t kQueueSlotWaitMs = 60000;
// The pop list is cut back to this many places when it has grown beyond it.
constexpr int kQueueShrinkCapacity = 25600;

template <class T>
class TQuickSynQueue {
 public:
  // Asked whether to keep waiting each time a limited wait for a place ends
  // without one.
  using QueueTimeOutHandler = std::function<bool(TQuickSynQueue& queue, const T& item)>;

  // lock == nullptr: a plain read/write lock of the queue's own.
  // max_wait: kInfinite unless a limit is given (see SetOnQueueTimeOut).
  TQuickSynQueue(RefPtr<IReadWriteSync> lock, std::string name, int max_size,
                 uint32_t max_wait = kInfinite)
      : lock_(lock ? std::move(lock)
                   : RefPtr<IReadWriteSync>(new TXSimpleRWSync("TQuickSynQueue"))),
        max_wait_(max_wait),
        max_size_(max_size),
        name_(std::move(name)),
        semaphore_(max_size) {}
  TQuickSynQueue(const TQuickSynQueue&) = delete;
  TQuickSynQueue& operator=(const TQuickSynQueue&) = delete;

  // True when the item was appended: false once the queue is closed or
  // terminated, or when the time-out handler gave up.
  bool PushAndSignal(T value) {
    if (CurrentThreadId() == consumer_.load(std::memory_order_relaxed))
      return PushOnConsumer(std::move(value));
    if (!AcquireSlot(value)) return false;
    Guard guard(this);
    if (closed_) {
      semaphore_.Release(1);
      return false;
    }
    push_q_.Add(std::move(value));
    count_.store(push_q_.Count(), std::memory_order_relaxed);
    // The event stays set until the consumer takes the list over.
    if (push_q_.Count() == 1) event_.SetEvent();
    return true;
  }

  // Takes the next item into value; with an empty queue waits up to
  // wait_time ms for one (0: not at all). False when none was taken.
  bool PopAndWait(T& value, uint32_t wait_time) {
    if (consumer_.load(std::memory_order_relaxed) == 0)
      consumer_.store(CurrentThreadId(), std::memory_order_relaxed);
    if (head_ >= pop_q_.Count()) {
      if (count_.load(std::memory_order_relaxed) == 0) {
        if (wait_time == 0) return false;
        if (event_.WaitFor(wait_time) != kSignaled) return false;
      }
      Guard guard(this);
      if (push_q_.Count() > 0) {
        if (pop_q_.Capacity() > kQueueShrinkCapacity) pop_q_.SetCapacity(kQueueShrinkCapacity);
        pop_q_.swap(push_q_);
        head_ = 0;
        count_.store(0, std::memory_order_relaxed);
        semaphore_.Release(pop_q_.Count());
      }
      event_.ResetEvent();
    }
    if (head_ >= pop_q_.Count()) return false;
    value = std::move(pop_q_[head_]);
    pop_q_[head_] = T{};
    if (++head_ == pop_q_.Count()) {
      head_ = 0;
      pop_q_.SetCount(0);
    }
    return true;
  }

  // Refuses every later push and wakes producers waiting for a place; what
  // is queued stays and can still be popped.
  void Close() {
    {
      Guard guard(this);
      closed_ = true;
      event_.SetEvent();
    }
    semaphore_.Close();
  }

  // Closes the queue and hands every item still in it to cleanup (when
  // given), then empties it. A second call is an assertion failure.
  void Terminate(const std::function<void(T&)>& cleanup) {
    Guard guard(this);
    if (terminated_)
      throw AssertionFailed("Queue " + name_ + " terminated twice", __FILE__, __LINE__);
    terminated_ = true;
    closed_ = true;
    event_.SetEvent();
    for (int i = head_; i < pop_q_.Count(); ++i) {
      if (cleanup) cleanup(pop_q_[i]);
      pop_q_[i] = T{};
    }
    for (int i = 0; i < push_q_.Count(); ++i) {
      if (cleanup) cleanup(push_q_[i]);
      push_q_[i] = T{};
    }
    head_ = 0;
    pop_q_.SetCount(0);
    push_q_.SetCount(0);
    count_.store(0, std::memory_order_relaxed);
    semaphore_.Close();
  }

  // The write side of the queue's lock.
  void Lock() { lock_->BeginWrite(); }
  void UnLock() { lock_->EndWrite(); }

  const std::string& Name() const { return name_; }
  // Items waiting in the push list (not yet taken over by the consumer).
  int Count() const { return count_.load(std::memory_order_relaxed); }
  int MaxSize() const { return max_size_; }
  IReadWriteSync* Locker() const { return lock_.get(); }
  // Only while no producer is waiting.
  void SetOnQueueTimeOut(QueueTimeOutHandler handler) { on_time_out_ = std::move(handler); }
  bool Terminated() {
    Guard guard(this);
    return terminated_;
  }
  uint32_t ConsumerThreadId() const { return consumer_.load(std::memory_order_relaxed); }

 private:
  class Guard {
   public:
    explicit Guard(TQuickSynQueue* q) : q_(q) { q_->Lock(); }
    ~Guard() { q_->UnLock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    TQuickSynQueue* q_;
  };

  bool PushOnConsumer(T value) {
    Guard guard(this);
    if (closed_) return false;
    if (push_q_.Count() == 0) {
      // Everything queued before it is in the pop list already.
      pop_q_.Add(std::move(value));
      return true;
    }
    // The consumer cannot wait for a place: only it makes places free.
    if (push_q_.Count() >= max_size_ || !semaphore_.TryAcquire())
      throw Exception(name_ + ": Bubbling queue full " + std::to_string(push_q_.Count()));
    push_q_.Add(std::move(value));
    count_.store(push_q_.Count(), std::memory_order_relaxed);
    event_.SetEvent();
    return true;
  }

  bool AcquireSlot(const T& item) {
    if (semaphore_.TryAcquire()) return true;
    const bool ask = on_time_out_ && max_wait_ != kInfinite;
    const uint32_t limit = ask ? max_wait_ : kQueueSlotWaitMs;
    uint32_t start = TickNow();
    for (;;) {
      const uint32_t elapsed = TickDiff(start, TickNow());
      if (elapsed >= limit) {
        if (!ask) {
          throw Exception("(Possible deadlock)- Queue ``(" + name_ +
                          ")`` wait time exceeded (Max Size:" + std::to_string(max_size_) + "/" +
                          std::to_string(Count()) + ")");
        }
        if (!on_time_out_(*this, item)) return false;
        start = TickNow();
        continue;
      }
      // Short slices, so that the limit is measured on the tick count.
      switch (semaphore_.Acquire(std::min<uint32_t>(limit - elapsed, 50))) {
        case SlotSemaphore::kAcquired:
          return true;
        case SlotSemaphore::kClosed:
          return false;
        case SlotSemaphore::kTimeout:
          break;
      }
    }
  }

  const RefPtr<IReadWriteSync> lock_;
  Event event_{true, false};
  const uint32_t max_wait_;
  const int max_size_;
  const std::string name_;
  SlotSemaphore semaphore_;
  QueueTimeOutHandler on_time_out_;

  // Under the lock.
  TSimpleList<T> push_q_{512};
  bool closed_ = false;
  bool terminated_ = false;
  // The consumer's own.
  TSimpleList<T> pop_q_{512};
  int head_ = 0;

  std::atomic<int> count_{0};  // push_q_.Count() for readers without the lock
  std::atomic<uint32_t> consumer_{0};
};

}  // namespace vt

#endif  // VT_COMMON_LIB_SYNC_QUEUE_H_
