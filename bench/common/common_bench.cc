// Costs of the common runtime against plain peers in the same run:
// - lock acquisition: TXCriticalSection and TXSimpleRWSync against std::mutex
//   and std::recursive_mutex, alone and with two threads contending;
// - timer dispatch per event: TxTimer against a minimal timer thread built on
//   std::condition_variable, both running N always-due callbacks;
// - idle wake-ups of a timer thread (counters wakes/s; the timer may wake at
//   most about once a second while it has far-off events, never while empty).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/lib/sync_objs.h"
#include "common/lib/tx_timer.h"

namespace vt {
namespace {

// --- locks ------------------------------------------------------------------

TXCriticalSection g_section("bench");
std::mutex g_mutex;
std::recursive_mutex g_recursive;
RefPtr<IReadWriteSyncEx> g_rw(new TXSimpleRWSync("bench"));
int64_t g_shared_counter = 0;

void BM_Lock_TXCriticalSection(benchmark::State& state) {
  for (auto _ : state) {
    g_section.Enter();
    benchmark::DoNotOptimize(++g_shared_counter);
    g_section.Release();
  }
}
BENCHMARK(BM_Lock_TXCriticalSection)->Threads(1)->Threads(2);

void BM_Lock_TXSimpleRWSync(benchmark::State& state) {
  for (auto _ : state) {
    g_rw->BeginWrite();
    benchmark::DoNotOptimize(++g_shared_counter);
    g_rw->EndWrite();
  }
}
BENCHMARK(BM_Lock_TXSimpleRWSync)->Threads(1)->Threads(2);

void BM_Lock_StdMutex(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(g_mutex);
    benchmark::DoNotOptimize(++g_shared_counter);
  }
}
BENCHMARK(BM_Lock_StdMutex)->Threads(1)->Threads(2);

void BM_Lock_StdRecursiveMutex(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard<std::recursive_mutex> lock(g_recursive);
    benchmark::DoNotOptimize(++g_shared_counter);
  }
}
BENCHMARK(BM_Lock_StdRecursiveMutex)->Threads(1)->Threads(2);

// --- timer dispatch ------------------------------------------------------------

// The peer: one thread, callbacks with intervals, a condition variable to
// sleep until the earliest is due.
class CvTimer {
 public:
  CvTimer() : thread_([this] { Loop(); }) {}
  ~CvTimer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Add(std::chrono::milliseconds interval, std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      entries_.push_back({interval, Clock::now() - interval, std::move(fn)});
    }
    cv_.notify_all();
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::chrono::milliseconds interval;
    Clock::time_point last;
    std::function<void()> fn;
  };
  // Callbacks run outside the lock, so that adding never waits for them.
  void Loop() {
    std::vector<std::function<void()>*> due;
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      Clock::time_point next = Clock::time_point::max();
      due.clear();
      const auto now = Clock::now();
      for (Entry& e : entries_) {
        if (e.last + e.interval <= now) {
          due.push_back(&e.fn);
          e.last = now;
        } else if (e.last + e.interval < next) {
          next = e.last + e.interval;
        }
      }
      if (!due.empty()) {
        lock.unlock();
        for (auto* fn : due) (*fn)();
        lock.lock();
      } else if (next == Clock::time_point::max()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, next);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> entries_;  // stable addresses while callbacks run
  bool stop_ = false;
  std::thread thread_;
};

constexpr int kEvents = 16;

// Each iteration waits until every event has run once more.
template <class Runs>
void WaitForPass(Runs& runs, int64_t& target) {
  target += kEvents;
  while (runs.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

void BM_Dispatch_TxTimer(benchmark::State& state) {
  RefPtr<ITxTimer> timer(new TxTimer("bench"));
  std::atomic<int64_t> runs{0};
  std::vector<RefPtr<ITxTimerEvent>> events;
  for (int i = 0; i < kEvents; ++i) {
    events.push_back(timer->AddEvent(
        0, "e", TimerProc{[&runs](ITxTimerEvent*) { runs.fetch_add(1); }, ""}, false));
    events.back()->Activate();
  }
  int64_t target = runs.load();
  for (auto _ : state) WaitForPass(runs, target);
  state.SetItemsProcessed(state.iterations() * kEvents);
  for (auto& e : events) e->Delete();
}
BENCHMARK(BM_Dispatch_TxTimer)->UseRealTime();

void BM_Dispatch_CvTimer(benchmark::State& state) {
  std::atomic<int64_t> runs{0};
  CvTimer timer;
  for (int i = 0; i < kEvents; ++i)
    timer.Add(std::chrono::milliseconds(0), [&runs] { runs.fetch_add(1); });
  int64_t target = runs.load();
  for (auto _ : state) WaitForPass(runs, target);
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_Dispatch_CvTimer)->UseRealTime();

// --- idle wake-ups -------------------------------------------------------------

// arg 0: no events; arg 1: one event due in 15 s.
void BM_IdleWakes_TxTimer(benchmark::State& state) {
  RefPtr<ITxTimer> timer(new TxTimer("idle"));
  auto* impl = static_cast<TxTimer*>(timer.get());
  RefPtr<ITxTimerEvent> ev;
  if (state.range(0) == 1) {
    ev = timer->AddEvent(15000, "far", TimerProc{[](ITxTimerEvent*) {}, ""}, false);
    ev->Activate();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const uint64_t before = impl->WakeCount();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["wakes_per_s"] = static_cast<double>(impl->WakeCount() - before) / seconds;
  if (ev) ev->Delete();
}
BENCHMARK(BM_IdleWakes_TxTimer)->Arg(0)->Arg(1)->Iterations(6)->UseRealTime();

}  // namespace
}  // namespace vt
