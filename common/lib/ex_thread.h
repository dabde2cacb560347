// TExThread: the base of every worker thread in the framework. It adds to a
// system thread a debugger-visible name, an intrusive reference count (a
// thread object is shared and released rather than destroyed), a
// process-wide registry of running managed threads keyed by thread id, a
// per-thread current-task text, one run wrapper that every subclass goes
// through, termination helpers that are safe on the main thread, and waits
// that keep the main thread's queued calls running.
//
// Life cycle: construct (the system thread does not run yet), then
// AfterConstruction() -- or use NewThread<T>(...), which does both. That
// takes the first reference and lets the thread run unless it was created
// suspended (Start/Resume then let it go). The last ReleaseRef destroys it;
// before that it is unregistered and, unless it has already ended, told to
// terminate and waited for. A thread that frees itself on termination gives
// up its own reference when its work is done.
//
// Thread-safety: all public members may be called from any thread, except
// that OnExecute, FreeOnTerminate and the name must be set before the thread
// runs. Subclasses' Execute must watch Terminated().
#ifndef VT_COMMON_LIB_EX_THREAD_H_
#define VT_COMMON_LIB_EX_THREAD_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/lib/main_thread.h"
#include "common/lib/object_index.h"
#include "common/lib/ref_cnt.h"
#include "common/lib/sync_objs.h"
#include "platform/mutex.h"
#include "platform/thread.h"

namespace vt {

class TExThread : public IRefCnt {
 public:
  // What WaitFor answers while the thread has not ended.
  static constexpr uint32_t kStillActive = 259;

  // name: the debugger name; empty means the class name.
  explicit TExThread(bool create_suspended, std::string name = "");
  TExThread(const TExThread&) = delete;
  TExThread& operator=(const TExThread&) = delete;

  // Second construction step: the reference of the creator (count 1), then
  // the system thread, which runs unless created suspended.
  void AfterConstruction();

  int32_t AddRef() noexcept override;
  int32_t Release() noexcept override;
  void ReleaseRef() override;
  int32_t RefCount() const noexcept { return ref_count_.load() & 0x7FFFFFFF; }
  // Destroys an object nobody references; raises InvalidPointer otherwise.
  void Free();

  // Lets a thread created suspended run.
  void Start() { Resume(); }
  // Resumes a suspended thread; the previous suspend count - 1 (0 on error).
  int Resume();
  // Suspends the thread. From the thread itself it waits here until resumed;
  // suspending another thread is the system's suspension (not available on
  // Linux, where the request is dropped).
  void Suspend();
  bool Suspended() const;

  virtual void Terminate();
  bool Terminated() const { return terminated_.load(); }

  // Stops managing the thread: unregisters it and forgets its id. On Windows
  // the system thread is left suspended; on Linux it cannot be, so it runs on
  // unmanaged and the object lives until it ends. False when already killed.
  virtual bool Kill();
  // Sets Terminated and, off the main thread, waits for the end. On the main
  // thread it returns at once unless the thread has already finished.
  virtual void TerminateAndWait();
  // The exit value, or kStillActive when the wait ran out. On the main thread
  // the wait keeps servicing queued main-thread calls.
  uint32_t WaitFor(uint32_t timeout_ms = kInfinite);

  // The main thread's synchronous and queued calls, from this thread.
  void Synchronize(const ThreadMethod& method);
  void Queue(ThreadMethod method);

  // Reports e (unless it is Abort); always true.
  virtual bool HandleException(const std::exception& e, void* address);
  void ShowException(const std::exception& e);

  uint32_t ThreadID() const { return thread_id_.load(); }
  const std::string& ThreadName() const { return thread_name_; }
  bool FreeOnTerminate() const { return free_on_terminate_.load(); }
  void SetFreeOnTerminate(bool value) { free_on_terminate_.store(value); }
  bool Finished() const;
  int32_t ReturnValue() const { return return_value_.load(); }
  std::string CurrentTask() const;
  bool AutoHandleExceptions() const { return auto_handle_exceptions_.load(); }
  void SetAutoHandleExceptions(bool value) { auto_handle_exceptions_.store(value); }
  // When set it runs instead of Execute.
  void SetOnExecute(std::function<void(TExThread*)> on_execute) {
    on_execute_ = std::move(on_execute);
  }

  // The current task of the calling thread: the main thread's own text, or
  // the managed thread's; other threads have none. task_type is not used.
  static void BeginTask(const std::string& name, int task_type = 0);
  // Clears the main thread's task on the main thread; elsewhere the task of
  // thread (or of the calling managed thread when thread is null).
  static void EndTask(TExThread* thread = nullptr);
  static std::string MainTask();
  // The managed thread running on the calling thread, or null.
  static TExThread* CurrentThread();
  static bool ThreadExists(uint32_t thread_id);
  static int ThreadCount();
  // Off the main thread a plain wait; on the main thread it alternates
  // servicing queued calls and 10 ms waits on the event.
  static WaitResult WaitForSimpleEvent(Event& event);
  // thread_id kCallingThread: the calling thread.
  static void SetName(const std::string& name, uint32_t thread_id = kCallingThread);
  static void DebugOperation(const std::string& name) {}
  // Per calling thread: whether Synchronize should warn that Queue would do.
  static void SetWarnOnSynchronize(bool warn);
  static bool WarnOnSynchronize();

 protected:
  // Only through the last ReleaseRef (or Free).
  virtual ~TExThread();

  // The work; empty in the base.
  virtual void Execute() {}
  // Runs on the thread after the work, before it counts as finished.
  virtual void DoTerminate() {}
  void SetReturnValue(int32_t value) { return_value_.store(value); }

 private:
  void ThreadProc();
  void RunWrapper();
  void Unregister();
  void DestroyFromRelease();
  void OpenGate();

  std::atomic<int32_t> ref_count_{0};
  std::atomic<bool> auto_handle_exceptions_{false};
  mutable Mutex task_mu_;
  std::string current_task_;
  std::atomic<bool> finished_{false};
  std::function<void(TExThread*)> on_execute_;
  std::string thread_name_;

  const bool create_suspended_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> free_on_terminate_{false};
  std::atomic<int32_t> return_value_{0};
  std::atomic<uint32_t> thread_id_{0};  // 0 once killed
  uint32_t os_thread_id_ = 0;           // never cleared
  std::thread thread_;

  mutable Mutex state_mu_;
  std::condition_variable state_cv_;
  bool id_published_ = false;
  bool suspended_ = false;     // waiting at the gate (creation or self-suspension)
  bool os_suspended_ = false;  // suspended by the system on request
  bool started_ = false;

  // Who frees the object when the system thread may still run.
  Mutex life_mu_;
  bool os_running_ = false;
  bool delete_on_exit_ = false;
  bool killed_ = false;
  bool frozen_ = false;         // killed and suspended by the system
  bool kill_released_ = false;  // Kill gave up the self-freeing reference
};

// A call to be delivered to the main thread only while its owner still holds
// the object: the owner keeps valid_ref references to it, each delivery in
// flight holds one more, and a delivery that finds no more references than
// deliveries in flight (the owner has let go) does nothing.
class IObjAsyncMethod : public IInterface {
 public:
  // On the main thread the call runs now; elsewhere it is handed to the main
  // thread, waiting for it (wait) or queued.
  virtual void Synchronize(bool wait) = 0;
  // Deliveries in flight.
  virtual int32_t Pending() = 0;
};

class TObjMethodSynchronizer : public InterfacedObject<IObjAsyncMethod> {
 public:
  // Hands callback to the main thread; obj is the synchronizer.
  using Delivery = std::function<void(const ThreadMethod& callback, IObjAsyncMethod* obj)>;

  TObjMethodSynchronizer(ThreadMethod method, int32_t valid_ref, Delivery delivery = nullptr);

  void Synchronize(bool wait) override;
  int32_t Pending() override { return RefCount() - init_ref_; }

 private:
  void CallNow();

  const ThreadMethod method_;
  std::atomic<int32_t> valid_ref_;
  const int32_t init_ref_;
  const Delivery sync_;
};

// Constructs a managed thread and runs its second construction step. The
// holder returned owns the one reference; releasing it releases the thread.
// A thread that frees itself on termination owns that reference itself: its
// maker detaches the holder (Detach) once the thread may end.
template <class T, class... Args>
[[nodiscard]] RefPtr<T> NewThread(Args&&... args) {
  RefPtr<T> thread = RefPtr<T>::Adopt(new T(std::forward<Args>(args)...));
  thread->AfterConstruction();
  return thread;
}

}  // namespace vt

#endif  // VT_COMMON_LIB_EX_THREAD_H_
