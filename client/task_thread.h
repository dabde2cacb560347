// A named thread that runs handed-in tasks one at a time in their order,
// with a bounded queue: the remote client's "Client Event Dispatcher" and
// "Client Main Thread Synchronizer".
//
// Post never blocks: a full queue (kMaxQueued tasks) refuses the task, so a
// peer that floods events cannot stall the thread that reads every
// connection. RunAndWait runs a task and waits for it (at once when called
// on the thread itself). Destruction runs the tasks already queued, then
// ends the thread.
//
// Thread-safety: every operation from any thread.
#ifndef VT_CLIENT_TASK_THREAD_H_
#define VT_CLIENT_TASK_THREAD_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vt {

class TaskThread {
 public:
  static constexpr size_t kMaxQueued = 131072;

  explicit TaskThread(std::string name);
  ~TaskThread();
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;

  // False when the queue is full or the thread is ending.
  bool Post(std::function<void()> task);
  void RunAndWait(const std::function<void()>& task);
  bool InThread() const;
  size_t Queued();
  const std::string& Name() const { return name_; }

 private:
  void Run();

  const std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  std::thread::id thread_id_;
  std::thread thread_;
};

}  // namespace vt

#endif  // VT_CLIENT_TASK_THREAD_H_
