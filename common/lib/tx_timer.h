// The application timer: one managed thread (TxTimer's TxTimerThread) runs
// any number of periodic events, each with its own interval, on the timer
// thread or handed synchronously to the program's main thread. Events are
// reference counted; the caller must keep the event it adds, because an
// event that nobody outside the timer holds is deleted at its next
// examination instead of run ("in use" means a reference count above 3
// while the timer looks at it: its list entry and two transient holds of
// its own). The next due time is measured from the end of the previous run,
// an event never overlaps itself, and deactivation and deletion wait for a
// run in progress on another thread (polling every 5 ms, up to 60 s) but
// never for themselves.
//
// Posted calls (PostEvent, SyncEvent, Synchronize) and the process-wide
// timers live in app_timer.h.
//
// Thread-safety: every interface method may be called from any thread. Each
// event's state is guarded by its own lock; the timer's list by its own.
// Handlers run one at a time per timer.
#ifndef VT_COMMON_LIB_TX_TIMER_H_
#define VT_COMMON_LIB_TX_TIMER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/lib/app_stats.h"
#include "common/lib/class_name.h"
#include "common/lib/ex_thread.h"
#include "common/lib/interfaces.h"
#include "common/lib/main_thread.h"
#include "common/lib/sync_objs.h"
#include "platform/mutex.h"

namespace vt {

class ITxTimerEvent;
class IBasicTxTimer;

// An event handler: a method bound to its object, receiving the event as
// sender. owner_class names events added without a name.
struct TimerProc {
  std::function<void(ITxTimerEvent* sender)> proc;
  std::string owner_class;

  explicit operator bool() const { return static_cast<bool>(proc); }
};

template <class C>
TimerProc TimerMethod(C* object, void (C::*method)(ITxTimerEvent*)) {
  return TimerProc{[object, method](ITxTimerEvent* sender) { (object->*method)(sender); },
                   ClassName(*object)};
}
template <class C>
TimerProc TimerMethod(C* object, void (C::*method)()) {
  return TimerProc{[object, method](ITxTimerEvent*) { (object->*method)(); }, ClassName(*object)};
}

// {D61ECD8B-880C-492E-83E2-C1456A42EC33}
class ITxEvent : public IInterface {
 public:
  // Active and not being deleted.
  virtual bool GetActive() = 0;
  virtual TimerProc GetEvent() = 0;
  virtual int32_t GetInterval() = 0;
  virtual bool GetSynchronized() = 0;
  virtual std::string GetName() = 0;
  virtual void SetActive(bool value) = 0;
  virtual void SetInterval(int32_t value) = 0;
  virtual void SetSynchronized(bool value) = 0;
  // The owning timer, or empty once unlinked.
  virtual RefPtr<IBasicTxTimer> GetTimer() = 0;
  // Stops further runs, waits for a run in progress on another thread and
  // takes the event out of its timer. Raises the deactivation time-out.
  virtual void Delete() = 0;
};

// {517C3F8C-6458-4AD3-B07B-F25E460512C3}
class ITxTimerEvent : public ITxEvent {
 public:
  virtual void Activate() = 0;
  // With wait, a run in progress on another thread is waited for; raises
  // Exception "Timeout waiting for event "<name>" to be deactivated" after
  // 60000 ms.
  virtual void Deactivate(bool wait) = 0;
  // Due at the next pass (interval replaced when above 0); false when
  // deleting.
  virtual bool Restart(int32_t interval = 0) = 0;
  // Due a full interval from now; false when deleting.
  virtual bool Reset(int32_t interval = 0) = 0;
  virtual void Unlink() = 0;
  virtual uint32_t GetLastTime() = 0;
  virtual void SetLastTime(uint32_t value) = 0;
  virtual std::string GetEventName() = 0;
  virtual bool IsUsed() = 0;
  // Marks the end of a run started at last_executed; the run's length.
  virtual uint32_t SetRunTime(uint32_t last_executed) = 0;
  virtual bool IsReadyToRun(int64_t& min_wait) = 0;
  virtual bool ActiveAndUsed() = 0;
  virtual void ClearPending() = 0;
  virtual void Run() = 0;
  virtual bool IsPending() = 0;
  virtual bool IsInEvent() = 0;
};

// {4C3237E6-E16A-4CA1-9A91-36508889CA83}
class IBasicTxTimer : public IInterface {
 public:
  // A new inactive event; the caller activates it and keeps it.
  virtual RefPtr<ITxTimerEvent> AddEvent(int32_t interval_ms, const std::string& name,
                                         const TimerProc& timer_proc, bool synchronize) = 0;
  // Named after the handler's class + ":Timer Event".
  virtual RefPtr<ITxTimerEvent> AddEvent(int32_t interval_ms, const TimerProc& timer_proc,
                                         bool synchronize) = 0;
  // One-shot calls, see app_timer.h.
  virtual RefPtr<ITxTimerEvent> PostEvent(const TimerProc& method, int32_t interval_ms,
                                          bool synchronize, const std::string& name = "") = 0;
  virtual RefPtr<ITxTimerEvent> PostEvent(const ThreadMethod& method, int32_t interval_ms,
                                          bool synchronize, const std::string& name = "") = 0;
  virtual bool SyncEvent(const ThreadMethod& method, int32_t interval_ms, uint32_t wait_ms,
                         bool synchronize, const std::string& name = "") = 0;
  virtual bool Synchronize(const ThreadMethod& method) = 0;
  // Empties event, then deletes what it held.
  virtual void DelEvent(RefPtr<ITxTimerEvent>& event) = 0;
  virtual bool IsInTimerThread() = 0;
  virtual std::string GetName() = 0;
};

// {847C4E5F-0B37-436B-BD27-755CB77147F0}
class ITxTimer : public IBasicTxTimer {
 public:
  // Unlinks every event and empties the list.
  virtual void Clear() = 0;
  virtual int GetCount() = 0;
  virtual bool GetEnabled() = 0;
  // Disabling runs on the timer thread, so no event runs when it takes
  // effect; false when the timer thread did not confirm within 60000 ms.
  virtual bool DoSetEnabled(bool value) = 0;
  virtual void SetEnabled(bool value) = 0;
};

class TxTimer;

// What an event owns besides its handler (a posted call's state); freed when
// the event is deleted or unlinked.
class TimerEventHandler {
 public:
  virtual ~TimerEventHandler() = default;
};

// The link from an event to its timer. It does not own the timer: reading it
// answers a reference only while the timer is not being destroyed.
class TxTimerVar : public TLockedVar<TxTimer*> {
 public:
  TxTimerVar() : TLockedVar<TxTimer*>(nullptr) {}
  RefPtr<TxTimer> Get();
  RefPtr<TxTimer> GetAndClear();

 protected:
  bool Assigned(TxTimer* const& timer) const override { return timer != nullptr; }
};

class TxTimerEvent : public InterfacedObject<ITxTimerEvent> {
 public:
  TxTimerEvent(TxTimer* owner, const std::string& name, int32_t interval, bool synchronized,
               const TimerProc& handler);
  ~TxTimerEvent() override;

  bool GetActive() override;
  TimerProc GetEvent() override;
  int32_t GetInterval() override;
  bool GetSynchronized() override;
  std::string GetName() override { return name_; }
  void SetActive(bool value) override;
  void SetInterval(int32_t value) override;
  void SetSynchronized(bool value) override;
  RefPtr<IBasicTxTimer> GetTimer() override;
  void Delete() override;

  void Activate() override;
  void Deactivate(bool wait) override;
  bool Restart(int32_t interval) override;
  bool Reset(int32_t interval) override;
  void Unlink() override;
  uint32_t GetLastTime() override;
  void SetLastTime(uint32_t value) override;
  std::string GetEventName() override { return name_; }
  bool IsUsed() override { return RefCount() > 3; }
  uint32_t SetRunTime(uint32_t last_executed) override;
  bool IsReadyToRun(int64_t& min_wait) override;
  bool ActiveAndUsed() override;
  void ClearPending() override;
  void Run() override;
  bool IsPending() override;
  bool IsInEvent() override;

  // Gives the event an object to own (see TimerEventHandler).
  void SetHandler(std::shared_ptr<TimerEventHandler> handler);

 private:
  Mutex mu_;
  bool active_ = false;
  bool deleting_ = false;
  bool pending_ = false;
  bool synchronized_;
  int32_t interval_;
  uint32_t last_time_ = 0;
  TxTimerVar owner_;
  const std::string name_;
  RefPtr<IAppStatCounter> event_time_;
  uint32_t thread_id_ = 0;
  std::shared_ptr<const TimerProc> event_;  // shared with a run in progress
  std::shared_ptr<TimerEventHandler> handler_;
};

class TxTimer : public InterfacedObject<ITxTimer> {
 public:
  explicit TxTimer(const std::string& name);
  ~TxTimer() override;

  RefPtr<ITxTimerEvent> AddEvent(int32_t interval_ms, const std::string& name,
                                 const TimerProc& timer_proc, bool synchronize) override;
  RefPtr<ITxTimerEvent> AddEvent(int32_t interval_ms, const TimerProc& timer_proc,
                                 bool synchronize) override;
  RefPtr<ITxTimerEvent> PostEvent(const TimerProc& method, int32_t interval_ms, bool synchronize,
                                  const std::string& name = "") override;
  RefPtr<ITxTimerEvent> PostEvent(const ThreadMethod& method, int32_t interval_ms, bool synchronize,
                                  const std::string& name = "") override;
  bool SyncEvent(const ThreadMethod& method, int32_t interval_ms, uint32_t wait_ms,
                 bool synchronize, const std::string& name = "") override;
  bool Synchronize(const ThreadMethod& method) override;
  void DelEvent(RefPtr<ITxTimerEvent>& event) override;
  bool IsInTimerThread() override;
  std::string GetName() override { return name_; }

  void Clear() override;
  int GetCount() override;
  bool GetEnabled() override;
  bool DoSetEnabled(bool value) override;
  void SetEnabled(bool value) override { DoSetEnabled(value); }

  // Lowers the thread's minimum wait to new_interval when that is smaller.
  void UpdateCheckTime(int32_t new_interval);
  // The minimum wait again from the active events (after a deactivation).
  void RecomputeCheckTime();
  // How often the timer thread has woken from a wait; for measurements.
  uint64_t WakeCount() const;
  uint32_t TimerThreadId() const;
  // The timer thread is waiting for the main thread to run an event.
  bool InSynchronize() const;
  // The timer thread has been told to stop.
  bool ThreadTerminated() const;

  class TxTimerThread;
  TxTimerThread* TimerThread() const { return thread_; }

 private:
  friend class TxTimerEvent;
  void RemoveEvent(ITxEvent* event);

  TxTimerThread* thread_;  // frees itself when it ends
  const std::string name_;
};

// The finalising flag of the timer module: timer loops stop when they see it.
bool TimersFinalizing();
void SetTimersFinalizing(bool value);

}  // namespace vt

#endif  // VT_COMMON_LIB_TX_TIMER_H_
