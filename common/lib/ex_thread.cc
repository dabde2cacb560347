/*
 * Implements the managed thread and the main-thread call wrapper. AfterConstruction takes the
 * creator's reference, starts the system thread and blocks until ThreadProc has published its id.
 * ThreadProc then waits at a gate (suspended_) and runs the work through RunWrapper, which enters
 * the thread in the registry. The last ReleaseRef, or Free, reaches DestroyFromRelease, which
 * decides who deletes: the caller after terminating and joining, the system thread itself as it
 * leaves (delete_on_exit_), or the caller at once after a freezing Kill. state_mu_ and state_cv_
 * carry id publication, the gate and the finish; life_mu_ decides ownership of the delete.
 */
#include "common/lib/ex_thread.h"

#include "common/lib/long_lived.h"
#include "common/lib/thread_reaper.h"

#include <chrono>

#include "common/lib/app_exception.h"
#include "common/lib/class_name.h"
#include "common/lib/exceptions.h"
#include "common/lib/ticks.h"
#include "platform/debug_output.h"
#include "platform/scope_exit.h"
#include "platform/thread.h"

namespace vt {
namespace {

// The registry of running managed threads, keyed by thread id.
class TThreadsList : public TIntIndex<TExThread> {
 public:
  TThreadsList()
      : TIntIndex<TExThread>(false, RefPtr<IReadWriteSyncEx>(new TXSimpleRWSync("TThreadsList"))) {}

  // Removes whatever entry carries the id, without checking which object it is, unlike Unregister.
  void RemoveById(uint32_t id) {
    WriteGuard guard(this);
    int index;
    if (Find(static_cast<int32_t>(id), index)) list_.Delete(index);
  }

 protected:
  // Keys are thread ids cast to signed; a null thread gets -1.
  int32_t KeyOf(TExThread* thread) override {
    return thread ? static_cast<int32_t>(thread->ThreadID()) : -1;
  }
};

// Lives for the whole process: threads may unregister while statics go away.
LongLived<TThreadsList> g_registry;
TThreadsList& Registry() { return g_registry.Get(); }

std::mutex g_main_task_mu;
// The main thread is no TExThread, so its task text lives here, under its own mutex.
LongLived<std::string> g_main_task_text;
std::mutex& MainTaskMutex() { return g_main_task_mu; }
std::string& MainTaskText() { return g_main_task_text.Get(); }

// Set only while RunWrapper runs the work, so CurrentThread is null elsewhere.
thread_local TExThread* t_current_thread = nullptr;
thread_local bool t_warn_on_synchronize = false;

}  // namespace

TExThread::TExThread(bool create_suspended, std::string name)
    : thread_name_(std::move(name)), create_suspended_(create_suspended) {}

TExThread::~TExThread() = default;

void TExThread::AfterConstruction() {
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    // A second call does nothing.
    if (started_) return;
    started_ = true;
    suspended_ = create_suspended_;
  }
  if (thread_name_.empty()) thread_name_ = ClassName(*this);
  // The creator's reference; NewThread adopts it.
  ref_count_.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(life_mu_);
    // Set before the thread exists so that a destroy racing the start leaves the delete to the
    // thread.
    os_running_ = true;
  }
  ThreadStarting();
  try {
    thread_ = std::thread([this] { ThreadProc(); });
  } catch (...) {
    // Balances ThreadStarting when the system thread could not be created.
    ThreadEnded();
    throw;
  }
  std::unique_lock<std::mutex> lock(state_mu_);
  // Waits for ThreadProc to publish the id, so ThreadID, Kill and Suspend see it once this
  // returns.
  state_cv_.wait(lock, [this] { return id_published_; });
}

int32_t TExThread::AddRef() noexcept { return ref_count_.fetch_add(1) + 1; }

int32_t TExThread::Release() noexcept {
  const int32_t left = RefCount() - 1;
  ReleaseRef();
  return left;
}

void TExThread::ReleaseRef() {
  if (ref_count_.fetch_sub(1) - 1 != 0) return;
  // Mark the object as being destroyed unless someone took it again.
  int32_t expected = 0;
  // The high bit marks the object as being destroyed while RefCount still reads 0. An AddRef
  // landing after the decrement makes expected nonzero and abandons the destroy; the weak exchange
  // may fail spuriously with expected still 0, hence the loop.
  while (!ref_count_.compare_exchange_weak(expected, static_cast<int32_t>(0x80000000u))) {
    if (expected != 0) return;
  }
  DestroyFromRelease();
}

void TExThread::Free() {
  if (RefCount() != 0) throw InvalidPointer();
  DestroyFromRelease();
}

void TExThread::DestroyFromRelease() {
  bool started;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    started = started_;
  }
  // own: the release comes from the object's own system thread, which cannot join itself.
  const bool own = started && CurrentThreadId() == os_thread_id_;
  bool killed, frozen;
  {
    std::lock_guard<std::mutex> lock(life_mu_);
    killed = killed_;
    frozen = frozen_;
  }
  if (!killed) {
    Unregister();
    if (own) {
      // The work may still be on the stack: the thread deletes the object
      // when it leaves.
      HandOverThread(std::move(thread_));
      std::lock_guard<std::mutex> lock(life_mu_);
      delete_on_exit_ = true;
      return;
    }
    if (thread_.joinable()) {
      // Terminate first, then open the gate so that a thread never started can leave, and resume
      // up to 16 times against system suspensions before the join.
      if (!Finished()) Terminate();
      OpenGate();
      for (int i = 0; i < 16 && Suspended(); ++i) Resume();
      thread_.join();
    }
    // A wrapper that registered after the first removal.
    Unregister();
  } else if (!frozen) {
    // Killed but not frozen: the system thread still runs on this object, so it deletes it when it
    // ends. A frozen thread stays suspended and the object is deleted at once.
    std::lock_guard<std::mutex> lock(life_mu_);
    if (os_running_) {
      delete_on_exit_ = true;
      return;
    }
  }
  delete this;
}

void TExThread::ThreadProc() {
  {
    std::unique_lock<std::mutex> lock(state_mu_);
    os_thread_id_ = CurrentThreadId();
    thread_id_.store(os_thread_id_);
    id_published_ = true;
    state_cv_.notify_all();
    // The gate: a thread created suspended waits here until Resume or OpenGate.
    state_cv_.wait(lock, [this] { return !suspended_; });
  }
  // A thread terminated before its gate opened skips the work.
  if (!Terminated()) RunWrapper();
  const bool free_self = FreeOnTerminate();
  try {
    DoTerminate();
  } catch (...) {
  }
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    // Set under state_mu_ so a condition wait in WaitFor cannot miss it.
    finished_.store(true);
  }
  state_cv_.notify_all();
  WakeMainThread();
  bool release;
  {
    std::lock_guard<std::mutex> lock(life_mu_);
    // Kill may already have given up the self-freeing reference; releasing it twice is avoided
    // here.
    release = free_self && !kill_released_;
  }
  // When this is the last reference, DestroyFromRelease runs with own true and only sets
  // delete_on_exit_; the delete then happens below.
  if (release) ReleaseRef();
  bool delete_now;
  {
    std::lock_guard<std::mutex> lock(life_mu_);
    os_running_ = false;
    delete_now = delete_on_exit_;
  }
  if (delete_now) delete this;
  // Runs after a possible delete, touching no member.
  ThreadEnded();
}

void TExThread::RunWrapper() {
  t_current_thread = this;
  {
    std::lock_guard<std::mutex> lock(life_mu_);
    // A killed thread is not entered in the registry.
    if (!killed_) Registry().Add(this);
  }
  SetName(thread_name_);
  try {
    if (on_execute_)
      on_execute_(this);
    else
      Execute();
  } catch (...) {
    // Work routines that need to know catch for themselves.
  }
  t_current_thread = nullptr;
}

void TExThread::Unregister() {
  {
    std::lock_guard<std::mutex> lock(task_mu_);
    current_task_.clear();
  }
  // os_thread_id_ survives Kill's reset of thread_id_, so a killed thread can still be removed;
  // only the entry that is this object goes.
  const uint32_t id = os_thread_id_;
  if (id != 0) {
    TThreadsList& registry = Registry();
    registry.Lock();
    int index;
    if (registry.Find(static_cast<int32_t>(id), index) && registry.GetItem(index) == this)
      registry.Delete(index);
    registry.Unlock();
  }
}

void TExThread::OpenGate() {
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    // Clears the gate unconditionally, unlike Resume, which needs started_.
    suspended_ = false;
  }
  state_cv_.notify_all();
}

int TExThread::Resume() {
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    if (suspended_ && started_) {
      suspended_ = false;
      state_cv_.notify_all();
      return 0;
    }
    if (!os_suspended_) return 0;
    id = thread_id_.load();
  }
  // previous is the system's suspend count before this call: negative is an error, 1 or less means
  // the thread now runs. For example, previous 2 returns 1 and os_suspended_ stays set.
  const int32_t previous = ResumeThreadById(id);
  if (previous < 0) return 0;
  if (previous <= 1) {
    std::lock_guard<std::mutex> lock(state_mu_);
    os_suspended_ = false;
  }
  return previous - 1;
}

void TExThread::Suspend() {
  const uint32_t id = thread_id_.load();
  // Self-suspension waits at the gate until another thread resumes it.
  if (id != 0 && CurrentThreadId() == id) {
    std::unique_lock<std::mutex> lock(state_mu_);
    suspended_ = true;
    state_cv_.wait(lock, [this] { return !suspended_; });
    return;
  }
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    if (suspended_ || os_suspended_ || id == 0) return;
    // Set before the system call so a concurrent Suspend does not suspend twice; undone if the
    // system refuses.
    os_suspended_ = true;
  }
  if (!SuspendThreadById(id)) {
    std::lock_guard<std::mutex> lock(state_mu_);
    os_suspended_ = false;
  }
}

bool TExThread::Suspended() const {
  std::lock_guard<std::mutex> lock(state_mu_);
  return suspended_ || os_suspended_;
}

bool TExThread::Finished() const { return finished_.load(); }

void TExThread::Terminate() { terminated_.store(true); }

bool TExThread::Kill() {
  const uint32_t id = thread_id_.load();
  if (id == 0) return false;
  const bool own = CurrentThreadId() == id;
  // The calling thread cannot freeze itself, so own is never frozen.
  const bool frozen = !own && SuspendThreadById(id);
  {
    std::lock_guard<std::mutex> lock(life_mu_);
    killed_ = true;
    frozen_ = frozen;
  }
  Unregister();
  thread_id_.store(0);
  HandOverThread(std::move(thread_));
  // A thread that runs on (it cannot be suspended here) gives up its own
  // reference when it ends.
  bool release = false;
  {
    std::lock_guard<std::mutex> lock(life_mu_);
    // A frozen or self-killing thread never reaches the release in ThreadProc, so Kill gives up
    // the self-freeing reference here.
    if (FreeOnTerminate() && (frozen || own)) release = kill_released_ = true;
  }
  if (release) ReleaseRef();
  return true;
}

void TExThread::TerminateAndWait() {
  if (!Terminated()) Terminate();
  const uint32_t id = thread_id_.load();
  if (id == 0 || Finished()) return;
  // A suspended thread must run to notice Terminated.
  for (int i = 0; i < 16 && Suspended(); ++i) Resume();
  if (CurrentThreadId() == id) return;
  try {
    // On the main thread it waits only when the thread has already finished, where WaitFor returns
    // at once.
    if (!IsMainThread())
      WaitFor(kInfinite);
    else if (Finished())
      WaitFor(kInfinite);
  } catch (...) {
  }
}

uint32_t TExThread::WaitFor(uint32_t timeout_ms) {
  // The thread itself never waits on its own end.
  if (CurrentThreadId() == os_thread_id_)
    return Finished() ? static_cast<uint32_t>(ReturnValue()) : kStillActive;
  if (IsMainThread()) {
    const uint32_t start = TickNow();
    while (!Finished()) {
      const uint32_t elapsed = TickDiff(start, TickNow());
      if (timeout_ms != kInfinite && elapsed > timeout_ms) break;
      // Slices of at most 100 ms keep queued main-thread calls running; with timeout 250 and 200
      // elapsed the slice is 51.
      uint32_t slice = 100;
      if (timeout_ms != kInfinite && timeout_ms - elapsed + 1 < slice)
        slice = timeout_ms - elapsed + 1;
      CheckSynchronize(slice);
    }
  } else {
    std::unique_lock<std::mutex> lock(state_mu_);
    const auto done = [this] { return finished_.load(); };
    if (timeout_ms == kInfinite)
      state_cv_.wait(lock, done);
    else
      state_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
  }
  return Finished() ? static_cast<uint32_t>(ReturnValue()) : kStillActive;
}

void TExThread::Synchronize(const ThreadMethod& method) {
  if (t_warn_on_synchronize)
    DebugOutput("----------> Consider queue instead of synchronize in this thread " + thread_name_);
  SynchronizeMain(method);
}

void TExThread::Queue(ThreadMethod method) { QueueMain(std::move(method)); }

bool TExThread::HandleException(const std::exception& e, void*) {
  // Abort is reported by neither handler.
  if (!dynamic_cast<const Abort*>(&e)) ShowException(e);
  return true;
}

void TExThread::ShowException(const std::exception& e) {
  if (dynamic_cast<const Abort*>(&e)) return;
  // When the application hook is set, the report runs on the main thread.
  if (const AppExceptionHook show = ApplicationHandleException.load()) {
    SynchronizeMain([&] { show(e); });
    return;
  }
  // No application display in these programs: the process-wide hook reports.
  HandleAppException(e);
}

std::string TExThread::CurrentTask() const {
  std::lock_guard<std::mutex> lock(task_mu_);
  return current_task_;
}

void TExThread::BeginTask(const std::string& name, int) {
  // On the main thread the main text is set; an unmanaged other thread has no text and the call
  // does nothing.
  if (IsMainThread()) {
    std::lock_guard<std::mutex> lock(MainTaskMutex());
    MainTaskText() = name;
  } else if (TExThread* current = t_current_thread) {
    std::lock_guard<std::mutex> lock(current->task_mu_);
    current->current_task_ = name;
  }
}

void TExThread::EndTask(TExThread* thread) {
  // On the main thread the thread argument is ignored.
  if (IsMainThread()) {
    std::lock_guard<std::mutex> lock(MainTaskMutex());
    MainTaskText().clear();
    return;
  }
  if (!thread) thread = t_current_thread;
  if (thread) {
    std::lock_guard<std::mutex> lock(thread->task_mu_);
    thread->current_task_.clear();
  }
}

std::string TExThread::MainTask() {
  std::lock_guard<std::mutex> lock(MainTaskMutex());
  return MainTaskText();
}

TExThread* TExThread::CurrentThread() { return t_current_thread; }

bool TExThread::ThreadExists(uint32_t thread_id) {
  // The read lock keeps a concurrent registration from moving the storage
  // under the search.
  TThreadsList& registry = Registry();
  registry.LockRead();
  const bool exists = registry.Exists(static_cast<int32_t>(thread_id));
  registry.UnlockRead();
  return exists;
}

int TExThread::ThreadCount() {
  TThreadsList& registry = Registry();
  registry.LockRead();
  // Counts only threads that registered in RunWrapper and have not been unregistered.
  const int count = registry.Count();
  registry.UnlockRead();
  return count;
}

WaitResult TExThread::WaitForSimpleEvent(Event& event) {
  if (!IsMainThread()) return event.WaitFor(kInfinite);
  WaitResult result;
  // Keeps servicing queued calls in 10 ms steps until the event answers anything but a timeout.
  do {
    CheckSynchronize(10);
    result = event.WaitFor(10);
  } while (result == kTimedOut);
  return result;
}

void TExThread::SetName(const std::string& name, uint32_t thread_id) {
  SetThreadName(thread_id, name);
}

void TExThread::SetWarnOnSynchronize(bool warn) { t_warn_on_synchronize = warn; }

bool TExThread::WarnOnSynchronize() { return t_warn_on_synchronize; }

TObjMethodSynchronizer::TObjMethodSynchronizer(ThreadMethod method, int32_t valid_ref,
                                               Delivery delivery)
    : method_(std::move(method)),
      valid_ref_(valid_ref - 1),
      init_ref_(valid_ref),
      sync_(std::move(delivery)) {}

void TObjMethodSynchronizer::CallNow() {
  // During a delivery valid_ref_ and RefCount have each gained one, for example 1 < 2; once the
  // owner lets go it is 1 against 1 and the call is skipped.
  if (valid_ref_.load() >= RefCount()) return;  // the owner has let go
  if (method_) method_();
}

void TObjMethodSynchronizer::Synchronize(bool wait) {
  if (IsMainThread()) {
    // On the main thread the call runs directly, with no delivery hold.
    CallNow();
    return;
  }
  ++valid_ref_;
  // The reference keeps the object alive until the queued or delivered callback has run.
  AddRef();
  // Undoes the delivery's hold however the call ends.
  ThreadMethod callback = [this] {
    // Runs even when the method throws; the Release may destroy this object, after CallNow has
    // returned.
    ScopeExit done([this] {
      --valid_ref_;
      Release();
    });
    CallNow();
  };
  if (sync_) {
    sync_(callback, this);
  } else if (wait) {
    if (TExThread::WarnOnSynchronize())
      DebugOutput("----------> Consider queue instead of synchronize in this thread");
    SynchronizeMain(callback);
  } else {
    QueueMain(callback);
  }
}

}  // namespace vt
