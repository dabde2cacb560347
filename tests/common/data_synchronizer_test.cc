/*
 * Exercises the data synchronizers, which take tasks from any thread and run them one at a time on
 * a single owning thread (the caller's own, a dedicated worker, or a timer's), and the quarantine
 * cache that keeps a released synchronizer's memory alive for a while. Each test hands tasks in
 * through Synchronize or TDataSynchronizerTask, drains them with ProcessQueue, Finalize or the
 * destructor, and checks order, the running thread, the per-name "Synchronizer.<name>" pending
 * counter and the text written to output. RunWatch and BlockingStep are instrumented tasks shared
 * by several tests. The quarantine fixtures start global timers before the cache and stop them in
 * the reverse order.
 */
#include "common/lib/data_synchronizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/lib/app_timer.h"
#include "common/lib/quarantine_cache.h"
#include "common/lib/thread_synchronizer.h"
#include "common/lib/ticks.h"
#include "common/lib/timer_synchronizer.h"
#include "platform/scope_exit.h"
#include "platform/thread.h"
#include "tests/common/synchronizer_fixture.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

// Tick source that reports real milliseconds times 1000, so 60 ms of real time reads as 60000
// ticks and a tick-based wait ends about a thousand times sooner; the product wraps at 32 bits.
uint32_t FastTicks() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  return static_cast<uint32_t>(ms * 1000);
}

// Hands proc in from a thread of its own and answers what Synchronize did.
bool FromOtherThread(IDataSynchronizer* s, TThreadProcedure proc) {
  bool accepted = false;
  std::thread([&] { accepted = s->Synchronize(std::move(proc)); }).join();
  return accepted;
}

// Counts how many tasks run at once and where.
struct RunWatch {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<uint32_t> thread{0};
  std::atomic<bool> other_thread{false};

  // Builds a task that logs its name while recording the peak number of tasks running at once and
  // the thread it ran on.
  TThreadProcedure Task(Lines& log, std::string name) {
    return [this, &log, name] {
      const int now = ++running;
      int seen = most.load();
      // Raises most to now unless another task already stored a higher value;
      // compare_exchange_weak reloads seen on failure, so the loop ends once most is at least now.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Zero means no thread has been recorded yet; the first task stores its id, and a later task
      // sets other_thread only when the recorded id differs from its own.
      uint32_t expected = 0;
      if (!thread.compare_exchange_strong(expected, CurrentThreadId()) &&
          expected != CurrentThreadId())
        other_thread = true;
      log.Add(name);
      --running;
    };
  }
};

using SimpleSynchronizerTest = SynchronizerTest;

TEST_F(SimpleSynchronizerTest, ATaskOfTheOwnThreadRunsAtOnceUnlessBubbling) {
  // The test thread owns a simple synchronizer, so "foreign" is queued from another thread and
  // "own" comes from the owner.
  for (bool bubbling : {false, true}) {
    SCOPED_TRACE(bubbling);
    RefPtr<TSimpleDataSynchronizer> s(new TSimpleDataSynchronizer("Simple", bubbling));
    Lines log;
    ASSERT_TRUE(FromOtherThread(s.get(), [&] { log.Add("foreign"); }));
    EXPECT_EQ(s->PendingCount(), 1);
    EXPECT_TRUE(s->Synchronize([&] { log.Add("own"); }));
    // Without bubbling the owner's task runs inside Synchronize; with bubbling it queues behind
    // "foreign".
    EXPECT_EQ(log.Get(), bubbling ? std::vector<std::string>{} : std::vector<std::string>{"own"});
    s->ProcessQueue(0);
    EXPECT_EQ(log.Get(), bubbling ? (std::vector<std::string>{"foreign", "own"})
                                  : (std::vector<std::string>{"own", "foreign"}));
    s->Finalize();
  }
}

TEST_F(SimpleSynchronizerTest, FinalizeRunsWhatWaitsThenRefusesEverything) {
  RefPtr<TSimpleDataSynchronizer> s(new TSimpleDataSynchronizer("Simple"));
  // Counter that follows the number of queued tasks for the synchronizer named "Simple".
  RefPtr<IAppStatCounter> pending = TAppStatRegistry::DynCounter("Synchronizer.Simple");
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(FromOtherThread(s.get(), [&] { ++ran; }));
  EXPECT_EQ(pending->IVal(), 3);
  // Finalize runs the three waiting tasks before returning, which drops the counter to zero.
  s->Finalize();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(pending->IVal(), 0);
  EXPECT_TRUE(s->IsFinalized());
  EXPECT_FALSE(s->Synchronize([&] { ++ran; }));
  EXPECT_FALSE(FromOtherThread(s.get(), [&] { ++ran; }));
  // Draining after finalization finds nothing, because both later hand-ins were refused rather
  // than queued.
  s->ProcessQueue(0);
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(pending->IVal(), 0);
}

TEST_F(SimpleSynchronizerTest, AFullQueueFailsTheProducerAfterAMinuteOfTicks) {
  RefPtr<TSimpleDataSynchronizer> s(new TSimpleDataSynchronizer("Full"));
  s->ProcessQueue(0);  // this thread takes from the queue from now on
  std::string error;
  std::thread([&] {
    // The producer fills the queue to its limit; the test thread never drains it, so the next
    // hand-in must wait.
    for (int i = 0; i < TBasicDataSynchronizer::kMaxQueueItems; ++i)
      ASSERT_TRUE(s->Synchronize([] {}));
    // With FastTicks the blocked Synchronize runs out its wait budget in milliseconds instead of a
    // real minute; ScopeExit puts the old source back even when the call throws.
    const TickSource previous = SetTickSource(&FastTicks);
    ScopeExit restore([previous] { SetTickSource(previous); });
    try {
      s->Synchronize([] {});
    } catch (const Exception& e) {
      error = e.what();
    }
  }).join();
  EXPECT_EQ(error,
            "(Possible deadlock)- Queue ``(Full)`` wait time exceeded (Max Size:131072/131072)");
  EXPECT_EQ(s->PendingCount(), TBasicDataSynchronizer::kMaxQueueItems);
  // On the owning thread a bubbling hand-in queues instead of running, so a full queue makes it
  // throw at once with its own message.
  s->SetBubbling(true);
  try {
    s->Synchronize([] {});
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Full: Bubbling queue full 131072");
  }
  s->Finalize();
  EXPECT_EQ(TAppStatRegistry::DynCounter("Synchronizer.Full")->IVal(), 0);
}

TEST_F(SynchronizerTest, ASynchronizerReleasedUnfinalizedSaysSoAndDropsItsTasks) {
  RefPtr<IAppStatCounter> pending = TAppStatRegistry::DynCounter("Synchronizer.Abandoned");
  {
    // A TBasicDataSynchronizer released without Finalize prints the warning checked below and
    // drops its queued task, taking the counter back to zero.
    RefPtr<TBasicDataSynchronizer> s(new TBasicDataSynchronizer("Abandoned"));
    ASSERT_TRUE(s->Synchronize([] {}));
    EXPECT_EQ(pending->IVal(), 1);
  }
  EXPECT_TRUE(Output().Contains("***** SYNCHRONIZER NOT FINALIZED: Abandoned ******"));
  EXPECT_EQ(pending->IVal(), 0);
}

TEST_F(SynchronizerTest, TasksRunInTheOrderHandedInOneAtATimeOnTheSynchronizersThread) {
  RefPtr<TThreadDataSynchronizer> s(new TThreadDataSynchronizer("Ordered"));
  Lines log;
  RunWatch watch;
  constexpr int kThreads = 4, kTasks = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kThreads; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kTasks; ++i)
        ASSERT_TRUE(s->Synchronize(watch.Task(log, std::to_string(p) + ":" + std::to_string(i))));
    });
  for (auto& t : producers) t.join();
  // Handed in one after the other from two threads.
  ASSERT_TRUE(FromOtherThread(s.get(), watch.Task(log, "first")));
  ASSERT_TRUE(FromOtherThread(s.get(), watch.Task(log, "second")));
  s->Finalize();

  const std::vector<std::string> lines = log.Get();
  ASSERT_EQ(lines.size(), size_t{kThreads * kTasks + 2});
  std::vector<int> next(kThreads, 0);
  // Each line before the final two is "producer:index"; stoi reads the producer before the colon,
  // and next[p] must match the index, e.g. "2:5" passes only after 2:0 to 2:4 have appeared.
  for (size_t i = 0; i + 2 < lines.size(); ++i) {
    const int p = std::stoi(lines[i]);
    EXPECT_EQ(lines[i], std::to_string(p) + ":" + std::to_string(next[p]++));
  }
  EXPECT_EQ(lines[lines.size() - 2], "first");
  EXPECT_EQ(lines.back(), "second");
  // A peak of 1 shows no two tasks overlapped; the id checks show every task ran on one thread
  // other than the test's.
  EXPECT_EQ(watch.most.load(), 1);
  EXPECT_FALSE(watch.other_thread.load());
  EXPECT_NE(watch.thread.load(), CurrentThreadId());
}

TEST_F(SynchronizerTest, ATaskHandedInOnTheOwnThreadRunsAtOnceOrBehindWhatWasAccepted) {
  for (bool bubbling : {false, true}) {
    SCOPED_TRACE(bubbling);
    RefPtr<TThreadDataSynchronizer> s(new TThreadDataSynchronizer("Bubbles", bubbling));
    Lines log;
    Event second_queued;
    bool inner_accepted = false;
    // The first task waits until "second" is queued, so "second" is already waiting when "inner"
    // is handed in from the synchronizer's own thread.
    ASSERT_TRUE(s->Synchronize([&] {
      log.Add("first");
      second_queued.WaitFor(kInfinite);
      EXPECT_TRUE(s->InSynchronizerThread());
      inner_accepted = s->Synchronize([&] { log.Add("inner"); });
      log.Add("first done");
    }));
    ASSERT_TRUE(s->Synchronize([&] { log.Add("second"); }));
    EXPECT_FALSE(s->InSynchronizerThread());
    second_queued.SetEvent();
    s->Finalize();
    EXPECT_TRUE(inner_accepted);
    // Without bubbling "inner" runs inside the first task; with bubbling it goes to the back of
    // the queue, after "second".
    EXPECT_EQ(log.Get(),
              bubbling ? (std::vector<std::string>{"first", "first done", "second", "inner"})
                       : (std::vector<std::string>{"first", "inner", "first done", "second"}));
  }
}

TEST_F(SynchronizerTest, FinalizeWaitsForTheTasksHandedInAndEndsTheThread) {
  RefPtr<TThreadDataSynchronizer> s(new TThreadDataSynchronizer("Finalizing"));
  std::atomic<int> ran{0};
  // Twenty 5 ms tasks keep the queue busy for about 100 ms, so Finalize returning with all of them
  // run shows that it waited.
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(s->Synchronize([&] {
      std::this_thread::sleep_for(5ms);
      ++ran;
    }));
  s->Finalize();
  EXPECT_EQ(ran.load(), 20);
  EXPECT_TRUE(s->IsFinalized());
  EXPECT_FALSE(s->Synchronize([&] { ++ran; }));
  EXPECT_EQ(s->GetName(), "Finalizing");
  // The dedicated worker thread ends some time after Finalize, so the count is polled.
  EXPECT_TRUE(PumpUntil([] { return TExThread::ThreadCount() == 0; }));
  EXPECT_EQ(TAppStatRegistry::DynCounter("Synchronizer.Finalizing")->IVal(), 0);
}

TEST_F(SynchronizerTest, TasksHandedInWhileFinalizingRunToo) {
  RefPtr<TThreadDataSynchronizer> s(new TThreadDataSynchronizer("Racing"));
  Event gate;
  ASSERT_TRUE(s->Synchronize([&] { gate.WaitFor(kInfinite); }));
  // Finalize blocks while the gated first task holds the thread, leaving the producer time to race
  // against it.
  std::thread finalizer([&] { s->Finalize(); });
  // Whatever is accepted before the finalization takes effect still runs.
  std::atomic<int> accepted{0}, ran{0};
  std::thread producer([&] {
    for (int i = 0; i < 200; ++i)
      if (s->Synchronize([&] { ++ran; })) ++accepted;
  });
  std::this_thread::sleep_for(20ms);
  gate.SetEvent();
  producer.join();
  finalizer.join();
  // Some hand-ins may be refused once finalization takes effect; each accepted one must still have
  // run.
  EXPECT_EQ(ran.load(), accepted.load());
}

TEST_F(SynchronizerTest, FinalizeFromInsideATask) {
  for (bool bubbling : {false, true}) {
    SCOPED_TRACE(bubbling);
    RefPtr<TThreadDataSynchronizer> s(new TThreadDataSynchronizer("SelfFinalizing", bubbling));
    Lines log;
    Event second_queued;
    // Finalize is called from inside a task while "second" waits in the queue.
    ASSERT_TRUE(s->Synchronize([&] {
      second_queued.WaitFor(kInfinite);
      s->Finalize();
      log.Add(s->IsFinalized() ? "finalized" : "not finalized");
    }));
    ASSERT_TRUE(s->Synchronize([&] { log.Add("second"); }));
    second_queued.SetEvent();
    ASSERT_TRUE(PumpUntil([&] { return log.Size() == 2; }));
    // "second" is logged first: Finalize on the synchronizer's thread runs the queued task before
    // it returns, and IsFinalized is already true afterwards.
    EXPECT_EQ(log.Get(), (std::vector<std::string>{"second", "finalized"}));
    EXPECT_FALSE(s->Synchronize([] {}));
  }
}

TEST_F(SynchronizerTest, ATaskThatRaisesIsReportedAndTheNextTasksStillRun) {
  RefPtr<TThreadDataSynchronizer> s(new TThreadDataSynchronizer("Raising"));
  std::atomic<int> ran{0};
  RefPtr<IInterface> kept(new TXLightweightEvent(false, 0));
  // The second argument is a reference held alongside the task and released with it.
  ASSERT_TRUE(s->Synchronize([] { throw std::runtime_error("boom"); }, kept));
  ASSERT_TRUE(s->Synchronize([&] { ++ran; }));
  ASSERT_TRUE(s->Synchronize([] { throw Exception("bang"); }));
  ASSERT_TRUE(s->Synchronize([&] { ++ran; }));
  s->Finalize();
  EXPECT_EQ(ran.load(), 2);
  // Each failure is reported as "Queue:<name> - <message>", for standard and library exceptions
  // alike, without stopping the queue.
  EXPECT_EQ(Exceptions().Get(),
            (std::vector<std::string>{"Queue:Raising - boom", "Queue:Raising - bang"}));
  // The kept reference went with its task.
  EXPECT_EQ(static_cast<TXLightweightEvent*>(kept.get())->RefCount(), 1);
  EXPECT_EQ(TAppStatRegistry::DynCounter("Synchronizer.Raising")->IVal(), 0);
}

TEST_F(SynchronizerTest, WaitForRunsTasksOnTheOwnThreadOnly) {
  RefPtr<TThreadDataSynchronizer> s(new TThreadDataSynchronizer("Waiting"));
  try {
    // Outside a task WaitFor throws instead of waiting.
    s->WaitFor([] { return true; });
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "WaitFor can be called only inside synchronize");
  }
  std::atomic<bool> flag{false};
  Lines log;
  ASSERT_TRUE(s->Synchronize([&] {
    // The flag-setting task is handed in from another thread while this task occupies the
    // synchronizer's thread, so WaitFor can see the flag only by running queued tasks while it
    // waits.
    std::thread([&] { s->Synchronize([&] { flag = true; }); }).join();
    s->WaitFor([&] { return flag.load(); });
    log.Add("waited");
  }));
  // Not Finalize at once: its task could run inside the wait, and Finalize
  // would return before the waiting task does.
  EXPECT_TRUE(PumpUntil([&] { return log.Size() == 1; }));
  s->Finalize();
  EXPECT_EQ(log.Get(), std::vector<std::string>{"waited"});
}

TEST_F(SynchronizerTest, DestroyingAnUnfinalizedThreadSynchronizerFinalizesIt) {
  std::atomic<int> ran{0};
  {
    RefPtr<IDataSynchronizer> s(new TThreadDataSynchronizer("Dropped"));
    // The destructor of a thread synchronizer finalizes it, so all five tasks run and, unlike the
    // basic synchronizer, no warning is printed.
    for (int i = 0; i < 5; ++i) s->Synchronize([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 5);
  EXPECT_FALSE(Output().Contains("NOT FINALIZED"));
}

TEST_F(SynchronizerTest, AnIdleThreadWakesAtOnceForATask) {
  RefPtr<TThreadDataSynchronizer> s(new TThreadDataSynchronizer("Sleepy"));
  // A long idle delay; RunAndWait below succeeds within its limit only if a hand-in wakes the
  // thread instead of letting it sleep out the delay.
  s->SetProcessingDelay(60000);
  std::this_thread::sleep_for(20ms);  // the thread is waiting now
  EXPECT_TRUE(TDataSynchronizerTask::RunAndWait(
      s, [] {}, nullptr, 10000, "wake"));
  s->Finalize();
}

// The processing synchronizer's step: blocks until woken, counting its calls.
struct BlockingStep {
  Event woken{false, false};  // auto-reset: a wake-up before the wait is kept
  std::atomic<int> calls{0};

  // Processing step that counts its calls and blocks until woken.
  TThreadProcedure Step() {
    return [this] {
      ++calls;
      woken.WaitFor(kInfinite);
    };
  }
  // Wake-up hook given to the synchronizer; it releases a blocked Step.
  std::function<void()> WakeUp() {
    return [this] { woken.SetEvent(); };
  }
};

TEST_F(SynchronizerTest, AProcessingStepBlocksUntilATaskWakesIt) {
  BlockingStep step;
  RefPtr<IDataSynchronizer> s(
      new TThreadProcessingSynchronizer("Blocking", step.Step(), true, 0, 20, step.WakeUp()));
  // The step runs once at start and then blocks, since nothing has woken it.
  ASSERT_TRUE(PumpUntil([&] { return step.calls.load() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(step.calls.load(), 1);  // no polling while nothing happens
  for (int i = 0; i < 3; ++i) {
    std::atomic<bool> ran{false};
    EXPECT_TRUE(TDataSynchronizerTask::RunAndWait(
        s, [&] { ran = true; }, nullptr, 10000, "task"));
    EXPECT_TRUE(ran.load());
  }
  // Each of the three tasks may add at most two further step calls beyond the first.
  EXPECT_LE(step.calls.load(), 1 + 3 * 2);
  // Finalization is a task too: it wakes the step as well.
  s->Finalize();
  // After Finalize the step count must stay still: nothing wakes or reruns the step.
  const int calls = step.calls.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(step.calls.load(), calls);
}

TEST_F(SynchronizerTest, AProcessingSynchronizerAlternatesAtMostMaxTasksPlusOneAndItsStep) {
  Lines log;
  Event go;
  std::atomic<bool> first{true};
  RefPtr<IDataSynchronizer> s(new TThreadProcessingSynchronizer(
      "Alternating",
      [&] {
        log.Add("step");
        // Only the first step blocks, until all 50 tasks are queued, so processing begins with a
        // full backlog.
        if (first.exchange(false))
          go.WaitFor(kInfinite);
        else
          std::this_thread::sleep_for(1ms);
      },
      false, 0, 20));
  ASSERT_TRUE(PumpUntil([&] { return log.Size() == 1; }));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(s->Synchronize([&, i] { log.Add(std::to_string(i)); }));
  go.SetEvent();
  ASSERT_TRUE(PumpUntil([&] { return log.Contains("49"); }));
  s->Finalize();
  std::vector<std::string> lines = log.Get();
  std::vector<std::string> expected{"step"};
  // With 20 passed to the constructor, runs of 21 tasks alternate with one step: step, 0 to 20,
  // step, 21 to 41, step.
  for (int i = 0; i < 21; ++i) expected.push_back(std::to_string(i));
  expected.push_back("step");
  for (int i = 21; i < 42; ++i) expected.push_back(std::to_string(i));
  expected.push_back("step");
  // Only the first 45 entries are compared; the rest of the tasks and steps are left unchecked,
  // and a shorter log is padded with empty strings and fails.
  lines.resize(expected.size());
  EXPECT_EQ(lines, expected);
}

TEST_F(SynchronizerTest, TasksCanBeWaitedFor) {
  RefPtr<IDataSynchronizer> s(new TThreadDataSynchronizer("Tasks"));
  std::atomic<int> ran{0};
  // Run returns a handle whose Wait returns true once the task has run.
  RefPtr<IDataSynchronizerTask> task = TDataSynchronizerTask::Run(s, [&] {
    std::this_thread::sleep_for(20ms);
    ++ran;
  });
  EXPECT_TRUE(task->Wait("sleeper"));
  EXPECT_EQ(ran.load(), 1);
  // On the synchronizer's own thread both forms run at once.
  ASSERT_TRUE(TDataSynchronizerTask::RunAndWait(s, [&] {
    TDataSynchronizerTask::Run(s, [&] { ++ran; });
    EXPECT_EQ(ran.load(), 2);
    TDataSynchronizerTask::RunAndWait(s, [&] { ++ran; });
    EXPECT_EQ(ran.load(), 3);
  }));

  // Not done in time while it still waits in the queue.
  Event started, gate;
  // This task holds the synchronizer's thread until the gate opens, keeping the next task in the
  // queue.
  s->Synchronize([&] {
    started.SetEvent();
    gate.WaitFor(kInfinite);
  });
  started.WaitFor(kInfinite);
  // RunAndWait gives up after its 50 limit and returns false, but the task stays queued.
  EXPECT_FALSE(TDataSynchronizerTask::RunAndWait(
      s, [&] { ++ran; }, nullptr, 50, "late"));
  gate.SetEvent();
  s->Finalize();
  EXPECT_EQ(ran.load(), 4);  // it ran later all the same

  Output().Clear();
  // On a finalized synchronizer both waits return true at once, run nothing and print a skip
  // notice.
  EXPECT_TRUE(TDataSynchronizerTask::RunAndWait(
      s, [&] { ++ran; }, nullptr, kInfinite, "skipped"));
  EXPECT_TRUE(Output().Contains(
      "**** [Wait Operation Skipped] Waiting on finalized synchronizer: skipped"));
  EXPECT_TRUE(TDataSynchronizerTask::Run(s, [&] { ++ran; })->Wait("skipped too"));
  // The notice for Wait names the synchronizer, not the label passed to Wait.
  EXPECT_TRUE(
      Output().Contains("**** [Wait Operation Skipped] Waiting on finalized synchronizer: Tasks"));
  EXPECT_EQ(ran.load(), 4);
}

class TimerSynchronizerTest : public SynchronizerTest {
 protected:
  void SetUp() override {
    SynchronizerTest::SetUp();
    // A fresh timer per test; TearDown releases it before the base teardown.
    timer_ = RefPtr<TxTimer>(new TxTimer("Sync Timer"));
  }
  void TearDown() override {
    timer_.reset();
    SynchronizerTest::TearDown();
  }
  RefPtr<TxTimer> timer_;
};

TEST_F(TimerSynchronizerTest, TasksRunOnTheTimersThreadAndFinalizeDeletesTheEvent) {
  RefPtr<IDataSynchronizer> s(new TTimerDataSynchronizer(timer_, 10, false, "Ticking"));
  // Each timer synchronizer registers one event on its timer.
  EXPECT_EQ(timer_->GetCount(), 1);
  Lines log;
  RunWatch watch;
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(FromOtherThread(s.get(), watch.Task(log, std::to_string(i))));
  ASSERT_TRUE(PumpUntil([&] { return log.Size() == 100; }));
  EXPECT_EQ(watch.thread.load(), timer_->TimerThreadId());
  EXPECT_FALSE(watch.other_thread.load());
  // Tasks handed in from separate threads run in hand-in order.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(log.Get()[i], std::to_string(i));

  // Queued, then finalized before the next tick: it runs all the same.
  s->Synchronize(watch.Task(log, "last"));
  s->Finalize();
  // The queued "last" task runs during Finalize, which also removes the timer event.
  EXPECT_EQ(log.Size(), 101u);
  EXPECT_EQ(timer_->GetCount(), 0);
  EXPECT_FALSE(s->Synchronize([] {}));
}

TEST_F(TimerSynchronizerTest, FinalizeFromATaskOnTheTimersThread) {
  RefPtr<IDataSynchronizer> s(new TTimerDataSynchronizer(timer_, 10, false, "SelfTicking", true));
  std::atomic<bool> done{false};
  s->Synchronize([&] {
    // Finalize runs on the timer's thread here; the event is gone only later, so its removal is
    // polled.
    s->Finalize();
    done = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
  EXPECT_TRUE(s->IsFinalized());
  EXPECT_TRUE(PumpUntil([&] { return timer_->GetCount() == 0; }));
}

TEST_F(TimerSynchronizerTest, ATimerThatRunsNoMoreEventsDoesNotStallFinalize) {
  RefPtr<IDataSynchronizer> s(new TTimerDataSynchronizer(timer_, 60000, false, "Stopped"));
  std::atomic<int> ran{0};
  ASSERT_TRUE(FromOtherThread(s.get(), [&] { ++ran; }));
  // Clear removes the timer's events, so no tick will ever run the queue; Finalize must run the
  // waiting task itself.
  timer_->Clear();
  s->Finalize();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(s->IsFinalized());
}

TEST_F(TimerSynchronizerTest, DestroyingAnUnfinalizedTimerSynchronizerFinalizesIt) {
  std::atomic<int> ran{0};
  {
    // Releasing the last reference finalizes it: the task runs and its timer event is removed.
    RefPtr<IDataSynchronizer> s(new TTimerDataSynchronizer(timer_, 60000, false, "Forgotten"));
    ASSERT_TRUE(FromOtherThread(s.get(), [&] { ++ran; }));
  }
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(timer_->GetCount(), 0);
}

class QuarantineTest : public SynchronizerTest {
 protected:
  void SetUp() override {
    SynchronizerTest::SetUp();
    InitGlobalTimers();
    InitQuarantineCache();
  }
  void TearDown() override {
    DoneQuarantineCache();
    DoneGlobalTimers();
    SynchronizerTest::TearDown();
  }
};

TEST_F(QuarantineTest, ASynchronizersMemoryOutlivesItsLastReference) {
  // Releasing the last reference hands the memory to the quarantine cache, which holds it longer
  // than 900 but not beyond 10000.
  RefPtr<IAppStatCounter> pending = TAppStatRegistry::DynCounter("Synchronizer.Quarantined");
  {
    RefPtr<TSimpleDataSynchronizer> s(new TSimpleDataSynchronizer("Quarantined"));
    std::thread([&] { s->Synchronize([] {}); }).join();
    s->Finalize();
  }
  EXPECT_EQ(TQuarantineCache::Pending(), 1);
  EXPECT_FALSE(TQuarantineCache::WaitFor(900));
  EXPECT_TRUE(TQuarantineCache::WaitFor(10000));
}

TEST_F(QuarantineTest, ActionsRunAfterTheirLifetimeAndTheirExceptionsAreSwallowed) {
  std::atomic<int> ran{0};
  // A lifetime of 0 still defers the action until the cache's timer runs it; the thrown exception
  // is swallowed and the next action still runs.
  TQuarantineCache::Add([&] { throw std::runtime_error("ignored"); }, 0);
  TQuarantineCache::Add([&] { ++ran; }, 0);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_TRUE(TQuarantineCache::WaitFor(10000));
  EXPECT_EQ(ran.load(), 1);
  // Left over at the end: they run when the cache stops.
  TQuarantineCache::Add([&] { ++ran; }, 3600);
  // Stopping the cache runs leftover actions at once, whatever lifetime they had.
  DoneQuarantineCache();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(TQuarantineCache::Pending(), 0);
  // Without the cache's timer an action runs at once.
  TQuarantineCache::Add([&] { ++ran; }, 3600);
  EXPECT_EQ(ran.load(), 3);
}

TEST(QuarantineStartTest, StartAndStopTwiceThenAgain) {
  InitGlobalTimers();
  InitQuarantineCache();
  const int events = AppTimer()->GetCount();
  EXPECT_GT(events, 0);
  // A second start adds no timer events.
  InitQuarantineCache();
  EXPECT_EQ(AppTimer()->GetCount(), events);
  std::atomic<int> ran{0};
  TQuarantineCache::Add([&] { ++ran; }, 3600);
  EXPECT_EQ(ran.load(), 0);
  DoneQuarantineCache();
  // A second stop changes nothing; the first already ran the pending action and removed the
  // cache's events.
  DoneQuarantineCache();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(AppTimer()->GetCount(), 0);
  InitQuarantineCache();
  EXPECT_EQ(AppTimer()->GetCount(), events);
  // After restarting, actions are deferred again until the next stop.
  TQuarantineCache::Add([&] { ++ran; }, 3600);
  EXPECT_EQ(ran.load(), 1);
  DoneQuarantineCache();
  EXPECT_EQ(ran.load(), 2);
  DoneGlobalTimers();
}

}  // namespace
}  // namespace vt
