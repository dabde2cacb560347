// Task hand-off through a thread synchronizer against the plain peer, a
// worker thread taking std::function tasks from a std::deque under one
// std::mutex and condition variable, in the same run: a batch of small tasks
// from one or four producer threads, timed until the last one has run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/lib/sync_objs.h"
#include "common/lib/thread_synchronizer.h"

namespace vt {
namespace {

constexpr int kBatch = 10000;

class PlainWorker {
 public:
  PlainWorker() : thread_([this] { Run(); }) {}
  ~PlainWorker() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void Post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  std::thread thread_;
};

// Hands kBatch tasks in from `producers` threads and waits for the last.
template <class Post>
void RunBatch(int producers, Post post) {
  std::atomic<int> left{kBatch};
  Event done;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p)
    threads.emplace_back([&] {
      for (int i = 0; i < kBatch / producers; ++i)
        post([&] {
          if (--left == 0) done.SetEvent();
        });
    });
  for (auto& t : threads) t.join();
  done.WaitFor(kInfinite);
}

void BM_Handoff_TThreadDataSynchronizer(benchmark::State& state) {
  RefPtr<IDataSynchronizer> s(new TThreadDataSynchronizer("bench"));
  for (auto _ : state)
    RunBatch(static_cast<int>(state.range(0)),
             [&](TThreadProcedure task) { s->Synchronize(task); });
  s->Finalize();
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Handoff_TThreadDataSynchronizer)->Arg(1)->Arg(4)->UseRealTime();

void BM_Handoff_PlainWorker(benchmark::State& state) {
  PlainWorker worker;
  for (auto _ : state)
    RunBatch(static_cast<int>(state.range(0)),
             [&](std::function<void()> task) { worker.Post(std::move(task)); });
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Handoff_PlainWorker)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace
}  // namespace vt
