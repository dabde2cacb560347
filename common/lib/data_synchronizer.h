// Data synchronizers: named first-in-first-out queues of tasks that one
// designated thread, the synchronizer's thread, runs one at a time in the
// order they were handed in. Any thread may hand in a task (Synchronize); a
// task handed in on the synchronizer's own thread runs at once, unless the
// synchronizer is "bubbling", in which case it waits behind everything
// accepted before it. The kinds differ in which thread runs the tasks:
//
//   TSimpleDataSynchronizer        the creating thread, when it calls ProcessQueue
//   TThreadDataSynchronizer        a thread of its own (thread_synchronizer.h)
//   TThreadProcessingSynchronizer  the same, with a processing step between passes
//   TTimerDataSynchronizer         an application timer's thread (timer_synchronizer.h)
//
// Shared synchronizers with per-user proxies: shared_synchronizers.h.
//
// Life cycle: a synchronizer accepts tasks until Finalize; Finalize returns
// once every task accepted before it has run (tasks accepted while it was
// under way run too, then nothing more is accepted). Owners finalize their
// synchronizers before releasing them. The memory of a queue-owning
// synchronizer is released through the deferred-release cache
// (quarantine_cache.h) at least one second after its last reference.
//
// Thread-safety: every IDataSynchronizer operation may be called from any
// thread, except WaitFor and ProcessQueue, which belong to the synchronizer's
// thread. Setters not in the interface are for construction, before the
// synchronizer is used. What throws: Synchronize when a producer waited
// 60000 ms for room in a full queue ("(Possible deadlock)- Queue ...") or a
// bubbling task finds the queue full ("<name>: Bubbling queue full <n>");
// WaitFor off the synchronizer's thread ("WaitFor can be called only inside
// synchronize") or after 120000 ms ("WaitFor waiting too long"). A task's own
// exception is reported, not thrown, when it runs from the queue.
#ifndef VT_COMMON_LIB_DATA_SYNCHRONIZER_H_
#define VT_COMMON_LIB_DATA_SYNCHRONIZER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "common/lib/app_stats.h"
#include "common/lib/exceptions.h"
#include "common/lib/interfaces.h"
#include "common/lib/sync_queue.h"
#include "platform/mutex.h"

namespace vt {

// A task: a parameterless procedure.
using TThreadProcedure = std::function<void()>;

class IDataSynchronizer : public IInterface {
 public:
  // Hands in a task; obj_ref is kept alive until the task has run. False
  // when the task was not accepted (finalized).
  virtual bool Synchronize(TThreadProcedure proc, RefPtr<IInterface> obj_ref = nullptr) = 0;
  // Tasks handed in from other threads and not yet taken over by the
  // synchronizer's thread.
  virtual int PendingCount() = 0;
  virtual bool InSynchronizerThread() = 0;
  virtual bool IsFinalized() = 0;
  virtual std::string GetName() = 0;
  virtual void Finalize() = 0;
  // On the synchronizer's thread: runs tasks until condition holds (without
  // one: a single pass with no wait).
  virtual void WaitFor(const std::function<bool()>& condition) = 0;
  // One processing pass, waiting up to wait_ms for its first task.
  virtual void ProcessQueue(uint32_t wait_ms) = 0;
};

class IProxyDataSynchronizer : public IDataSynchronizer {
 public:
  // The shared synchronizer behind the proxy; empty once it is finalized.
  virtual RefPtr<IDataSynchronizer> CommonSynchronizer() = 0;
};

class IDataSynchronizerTask : public IInterface {
 public:
  // Waits for the task to complete; task_name names it in the line written
  // every 120000 ms of waiting.
  virtual bool Wait(const std::string& task_name) = 0;
};

// The base of every synchronizer that owns a queue.
class TBasicDataSynchronizer : public InterfacedObject<IDataSynchronizer> {
 public:
  struct TSyncItem {
    TThreadProcedure method;
    RefPtr<IInterface> ref;  // kept alive while the task waits; may be empty

    void Clear() {
      method = nullptr;
      ref.reset();
    }
  };

  // Room for this many tasks waiting in the queue.
  static constexpr int kMaxQueueItems = 0x20000;
  // The default task limit of a pass (it applies only with a processing step).
  static constexpr int kDefaultMaxTasks = 32768;

  explicit TBasicDataSynchronizer(const std::string& name);

  // The last release hands the object to the deferred-release cache.
  int32_t Release() noexcept override;

  bool Synchronize(TThreadProcedure proc, RefPtr<IInterface> obj_ref = nullptr) override;
  int PendingCount() override { return queue_.Count(); }
  bool InSynchronizerThread() override;
  bool IsFinalized() override { return finalized_.load(); }
  std::string GetName() override { return name_; }
  void Finalize() override;
  void WaitFor(const std::function<bool()>& condition) override;
  void ProcessQueue(uint32_t wait_ms) override;

  bool Bubbling() const { return bubbling_.load(); }
  void SetBubbling(bool value) { bubbling_.store(value); }
  // Runs after every pass (a processing step); with it a pass runs at most
  // max_tasks + 1 tasks.
  void SetOnExecute(std::function<void()> on_execute) { on_execute_ = std::move(on_execute); }
  void SetMaxTasks(int max_tasks) { max_tasks_ = max_tasks; }
  int MaxTasks() const { return max_tasks_; }
  // Runs when the synchronizer is finalized.
  void SetOnDoFinalize(std::function<void()> on_do_finalize) {
    on_do_finalize_ = std::move(on_do_finalize);
  }
  // Called, on the handing-in thread, each time a task has been queued; a
  // processing step that blocks uses it to return and let the task run.
  void SetOnWake(std::function<void()> on_wake) { on_wake_ = std::move(on_wake); }
  // Tick count at which the running task started; 0 between tasks.
  uint32_t TaskStarted() const { return task_started_.load(); }
  // The synchronizer's thread; 0 until known.
  uint32_t ThreadId() const { return thread_id_.load(); }

 protected:
  ~TBasicDataSynchronizer() override;

  // Stops accepting, runs what is still queued, marks the synchronizer
  // finalized and calls the finalize handler.
  virtual void DoFinalize();
  void SetThreadId(uint32_t id) { thread_id_.store(id); }
  // Finalized without running anything more.
  void MarkFinalized() { finalized_.store(true); }
  // Runs the tasks left in a closed queue on the calling thread.
  void Drain();

 private:
  // One pass; the number of tasks run.
  int Pass(uint32_t wait_ms);
  // False when the task raised a reported exception.
  bool RunItem(TSyncItem& item);

  TQuickSynQueue<TSyncItem> queue_;
  std::atomic<bool> bubbling_{false};
  std::function<void()> on_execute_;
  std::atomic<bool> finalized_{false};
  const std::string name_;
  const RefPtr<IAppStatCounter> pending_;
  std::function<void()> on_do_finalize_;
  std::function<void()> on_wake_;
  int max_tasks_ = kDefaultMaxTasks;
  std::atomic<uint32_t> task_started_{0};
  std::atomic<uint32_t> thread_id_{0};
  // One pass at a time, whichever thread asks for it.
  RecursiveMutex pass_mu_;
};

// Runs its tasks on the thread that created it, whenever that thread calls
// ProcessQueue (or WaitFor).
class TSimpleDataSynchronizer : public TBasicDataSynchronizer {
 public:
  explicit TSimpleDataSynchronizer(const std::string& name, bool bubbling = false);

  // One pass on the calling thread with no wait, then finalized.
  void Finalize() override;

  using TBasicDataSynchronizer::SetThreadId;

 protected:
  ~TSimpleDataSynchronizer() override;
};

// Forwards every operation to an inner synchronizer. Without one it counts
// as finalized, has an empty name and accepts nothing.
template <class Intf>
class BaseProxySynchronizerOf : public InterfacedObject<Intf> {
 public:
  explicit BaseProxySynchronizerOf(RefPtr<IDataSynchronizer> inner = nullptr)
      : synchronizer_(std::move(inner)) {}

  bool Synchronize(TThreadProcedure proc, RefPtr<IInterface> obj_ref = nullptr) override {
    RefPtr<IDataSynchronizer> s = Inner();
    return s && s->Synchronize(std::move(proc), std::move(obj_ref));
  }
  int PendingCount() override {
    RefPtr<IDataSynchronizer> s = Inner();
    return s ? s->PendingCount() : 0;
  }
  bool InSynchronizerThread() override {
    RefPtr<IDataSynchronizer> s = Inner();
    return s && s->InSynchronizerThread();
  }
  bool IsFinalized() override {
    RefPtr<IDataSynchronizer> s = Inner();
    return !s || s->IsFinalized();
  }
  std::string GetName() override {
    RefPtr<IDataSynchronizer> s = Inner();
    return s ? s->GetName() : std::string();
  }
  void Finalize() override {
    if (RefPtr<IDataSynchronizer> s = Inner()) s->Finalize();
  }
  void WaitFor(const std::function<bool()>& condition) override {
    RefPtr<IDataSynchronizer> s = Inner();
    if (!s) throw Exception("WaitFor can be called only inside synchronize");
    s->WaitFor(condition);
  }
  void ProcessQueue(uint32_t wait_ms) override {
    if (RefPtr<IDataSynchronizer> s = Inner()) s->ProcessQueue(wait_ms);
  }

  RefPtr<IDataSynchronizer> Inner() const {
    std::lock_guard<std::mutex> lock(mu_);
    return synchronizer_;
  }

 protected:
  void SetInner(RefPtr<IDataSynchronizer> inner) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      synchronizer_.swap(inner);
    }
    // The previous one is released here, outside the lock.
  }
  RefPtr<IDataSynchronizer> TakeInner() {
    std::lock_guard<std::mutex> lock(mu_);
    return RefPtr<IDataSynchronizer>(std::move(synchronizer_));
  }

 private:
  mutable Mutex mu_;
  RefPtr<IDataSynchronizer> synchronizer_;
};

using TBaseProxySynchronizer = BaseProxySynchronizerOf<IDataSynchronizer>;

// Tasks whose completion the caller can wait for.
class TDataSynchronizerTask {
 public:
  // Runs proc through the synchronizer (at once on its own thread); the
  // answer waits for its completion. A refused task counts as complete and
  // writes "**** [Wait Operation Skipped] Waiting on finalized synchronizer:
  // <name>" to the trace.
  static RefPtr<IDataSynchronizerTask> Run(const RefPtr<IDataSynchronizer>& synchronizer,
                                           TThreadProcedure proc,
                                           RefPtr<IInterface> obj_ref = nullptr);
  // Runs proc through the synchronizer and waits up to time_out ms
  // (kInfinite: without limit, tracing a line every 120000 ms). True when it
  // ran, was refused, the synchronizer got finalized meanwhile, or nothing
  // is pending any more when the time is up. On the main thread the wait
  // keeps servicing the main thread's queued calls.
  static bool RunAndWait(const RefPtr<IDataSynchronizer>& synchronizer, TThreadProcedure proc,
                         RefPtr<IInterface> obj_ref = nullptr, uint32_t time_out = kInfinite,
                         const std::string& task_name = "");

  class TTask;
};

}  // namespace vt

#endif  // VT_COMMON_LIB_DATA_SYNCHRONIZER_H_
