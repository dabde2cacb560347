// Named locks and events that the framework's objects create for themselves,
// each lock named after the class of its owner.
//
// TXCriticalSection: a re-entrant exclusive section whose timed entry polls
// and, on the main thread, keeps servicing the main thread's queued calls, so
// that a thread holding the section while it waits for the main thread cannot
// dead-lock it. TXSimpleRWSync: the read/write synchroniser interface over one
// such section (readers are not told apart from writers). TXLightweightEvent:
// a manual-reset event that spins before it blocks. Event: the plain event
// the rest of the runtime waits on. TLockedVar<T>: one value guarded by its
// holder's own lock.
//
// Thread-safety: every class here is thread-safe.
#ifndef VT_COMMON_LIB_SYNC_OBJS_H_
#define VT_COMMON_LIB_SYNC_OBJS_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "common/lib/interfaces.h"
#include "common/lib/ticks.h"
#include "platform/mutex.h"

namespace vt {

// Wait without limit.
constexpr uint32_t kInfinite = 0xFFFFFFFF;

enum WaitResult { kSignaled, kTimedOut, kAbandoned, kWaitFailed };

// A manual-reset or auto-reset event.
class Event {
 public:
  explicit Event(bool manual_reset = true, bool initial_state = false)
      : manual_reset_(manual_reset), signaled_(initial_state) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void SetEvent();
  void ResetEvent();
  // kSignaled or kTimedOut; an auto-reset event is reset by the wait that
  // sees it signalled.
  WaitResult WaitFor(uint32_t timeout_ms);
  bool IsSet() const;

 private:
  const bool manual_reset_;
  mutable Mutex mu_;
  std::condition_variable cv_;
  bool signaled_;
};

class TXCriticalSection {
 public:
  explicit TXCriticalSection(std::string name);
  TXCriticalSection(const TXCriticalSection&) = delete;
  TXCriticalSection& operator=(const TXCriticalSection&) = delete;

  const std::string& Name() const { return name_; }
  // Kept for callers that set it; no operation looks at it.
  uint32_t MaxWaitTime() const { return max_wait_time_.load(); }
  void SetMaxWaitTime(uint32_t ms) { max_wait_time_.store(ms); }

  // Acquires within wait_time ms (kInfinite: without limit). Off the main
  // thread an unlimited wait is a plain blocking acquisition and a limited
  // one polls every millisecond; on the main thread every wait polls and
  // services the main thread's queued calls between attempts.
  bool TryEnter(uint32_t wait_time);
  void Enter() { TryEnter(kInfinite); }
  void Acquire() { Enter(); }
  // Each Enter needs one Release by the same thread; a Release by a thread
  // that does not own the section does nothing.
  void Release();

  bool IsLockedAndOwned() const;
  // True while some thread is waiting to enter.
  bool IsAwaited() const { return waiters_.load() > 0; }

 private:
  bool TryLockNow(uint32_t self);

  const std::string name_;
  std::atomic<uint32_t> max_wait_time_{10};
  RecursiveMutex mu_;
  std::atomic<uint32_t> owner_{0};
  uint32_t depth_ = 0;  // touched only by the owner
  std::atomic<int32_t> waiters_{0};
};

// The read/write synchroniser contract. BeginWrite answers whether the
// protected data may have been changed by another writer meanwhile.
class IReadWriteSync : public IInterface {
 public:
  virtual void BeginRead() = 0;
  virtual void EndRead() = 0;
  virtual bool BeginWrite() = 0;
  virtual void EndWrite() = 0;
};

// {7C209E83-40AB-43B3-9883-5FF39BABEE31}
class IReadWriteSyncEx : public IReadWriteSync {
 public:
  virtual bool IsLockedAndOwned() = 0;
  virtual bool TryEnter(uint32_t wait_time) = 0;
};

class TXSimpleRWSync : public InterfacedObject<IReadWriteSyncEx> {
 public:
  explicit TXSimpleRWSync(std::string name) : lock_(std::move(name)) {}

  void BeginRead() override { lock_.Enter(); }
  void EndRead() override { lock_.Release(); }
  // Always false, although the section is held on return.
  bool BeginWrite() override {
    lock_.Enter();
    return false;
  }
  void EndWrite() override { lock_.Release(); }
  bool IsLockedAndOwned() override { return lock_.IsLockedAndOwned(); }
  bool TryEnter(uint32_t wait_time) override { return lock_.TryEnter(wait_time); }

  TXCriticalSection& Section() { return lock_; }

 private:
  TXCriticalSection lock_;
};

// Holds the read side of a read/write synchroniser for a scope.
class ReadLocked {
 public:
  explicit ReadLocked(IReadWriteSync& lock) : lock_(lock) { lock_.BeginRead(); }
  ~ReadLocked() { lock_.EndRead(); }
  ReadLocked(const ReadLocked&) = delete;
  ReadLocked& operator=(const ReadLocked&) = delete;

 private:
  IReadWriteSync& lock_;
};

// Holds the write side of a read/write synchroniser for a scope.
class WriteLocked {
 public:
  explicit WriteLocked(IReadWriteSync& lock) : lock_(lock) { lock_.BeginWrite(); }
  ~WriteLocked() { lock_.EndWrite(); }
  WriteLocked(const WriteLocked&) = delete;
  WriteLocked& operator=(const WriteLocked&) = delete;

 private:
  IReadWriteSync& lock_;
};

// {7FFD8771-3642-45E7-8F58-D02D13CB7BF1}
class ILightweightEvent : public IInterface {
 public:
  virtual void ResetEvent() = 0;
  virtual void SetEvent() = 0;
  virtual WaitResult WaitFor(uint32_t timeout_ms) = 0;
};

class TXLightweightEvent : public InterfacedObject<ILightweightEvent> {
 public:
  TXLightweightEvent(bool initial_state, int spin_count);

  void ResetEvent() override;
  void SetEvent() override;
  WaitResult WaitFor(uint32_t timeout_ms) override;

 private:
  const int spin_count_;
  std::atomic<bool> state_;
  Event event_;
};

// One value of type T guarded by the holder's own lock. Subclasses decide
// what counts as a present value.
template <class T>
class TLockedVar {
 public:
  explicit TLockedVar(T value = T{}) : var_(std::move(value)) {}
  virtual ~TLockedVar() = default;
  TLockedVar(const TLockedVar&) = delete;
  TLockedVar& operator=(const TLockedVar&) = delete;

  // Copies the value out; answers whether it is present.
  bool GetVar(T& out) {
    {
      std::lock_guard<std::mutex> lock(monitor_);
      out = var_;
    }
    return Assigned(out);
  }
  // Copies the value out and leaves the empty value behind.
  bool GetAndClearVar(T& out) {
    {
      std::lock_guard<std::mutex> lock(monitor_);
      out = std::move(var_);
      var_ = T{};
    }
    return Assigned(out);
  }
  void SetVar(T value) {
    {
      std::lock_guard<std::mutex> lock(monitor_);
      std::swap(var_, value);
    }
    // The previous value goes here, outside the lock.
  }
  bool IsAssigned() {
    std::lock_guard<std::mutex> lock(monitor_);
    return Assigned(var_);
  }
  // Calls method with a copy of a present value after the lock has been
  // released (the copy may be stale by then); answers GetVar's result.
  bool Access(const std::function<void(T&)>& method) {
    T copy;
    const bool present = GetVar(copy);
    if (present && method) method(copy);
    return present;
  }

 protected:
  virtual bool Assigned(const T& value) const = 0;
  // Runs f on the stored value under the lock, for subclasses that must do
  // more than copy it there.
  template <class F>
  auto WithLock(F&& f) {
    std::lock_guard<std::mutex> lock(monitor_);
    return f(var_);
  }

 private:
  Mutex monitor_;
  T var_;
};

}  // namespace vt

#endif  // VT_COMMON_LIB_SYNC_OBJS_H_
