/*
 * Runs queued tasks in order on one named thread. Post appends under mu_ and wakes the thread, and
 * Run takes one task at a time and runs it outside the lock. The destructor sets stop_, and Run
 * leaves once the queue is empty.
 */
#include "client/task_thread.h"

#include "common/lib/thread_reaper.h"
#include "platform/debug_output.h"
#include "platform/thread.h"

namespace vt {

TaskThread::TaskThread(std::string name) : name_(std::move(name)) {
  // The lock is held until the constructor returns, so Run, which takes mu_ first, cannot go on
  // until thread_id_ is stored and InThread works.
  std::unique_lock<std::mutex> lock(mu_);
  ThreadStarting();
  try {
    thread_ = std::thread([this] {
      Run();
      ThreadEnded();
    });
  } catch (...) {
    ThreadEnded();
    throw;
  }
  thread_id_ = thread_.get_id();
}

TaskThread::~TaskThread() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    // A task that destroys its own TaskThread cannot join itself, so the thread is handed over
    // instead of joined.
    if (InThread())
      HandOverThread(std::move(thread_));
    else
      thread_.join();
  }
}

bool TaskThread::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_ || tasks_.size() >= kMaxQueued) return false;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void TaskThread::RunAndWait(const std::function<void()>& task) {
  // On the thread itself the task runs inline; queuing it and waiting would wait forever.
  if (InThread()) {
    task();
    return;
  }
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  const bool queued = Post([&] {
    task();
    std::lock_guard<std::mutex> lock(done_mu);
    done = true;
    done_cv.notify_all();
  });
  if (!queued) {
    // The thread ends or is flooded: the task runs here, still exactly once.
    task();
    return;
  }
  std::unique_lock<std::mutex> lock(done_mu);
  done_cv.wait(lock, [&] { return done; });
}

bool TaskThread::InThread() const { return std::this_thread::get_id() == thread_id_; }

size_t TaskThread::Queued() {
  std::lock_guard<std::mutex> lock(mu_);
  return tasks_.size();
}

void TaskThread::Run() {
  {
    // Wait for the constructor to have stored the id.
    std::lock_guard<std::mutex> lock(mu_);
  }
  SetThreadName(kCallingThread, name_);
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      // The queue is only found empty here once stop_ is set, so every task queued before
      // destruction still runs.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      DebugOutput(name_ + ": " + e.what());
    } catch (...) {
      DebugOutput(name_ + ": unknown exception");
    }
  }
}

}  // namespace vt
