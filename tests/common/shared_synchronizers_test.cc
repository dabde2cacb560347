/*
 * Tests TSharedSynchronizersPool. The pool hands out proxy synchronizers that share one
 * synchronizer, and so one thread, per name, and it counts each name's users. Unused entries are
 * dropped by RemoveUnused or by a cleanup event that InitSharedSynchronizers puts on the
 * application timer. The tests cover sharing, usage counts, timed cleanup, repeated start and end,
 * per-proxy flushing on Finalize, finalizing a proxy from the shared thread, pool selection by
 * pending count, refusals, proxies of proxies, the warning for a proxy dropped without Finalize,
 * and timer and caller-made synchronizers.
 */
#include "common/lib/shared_synchronizers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/lib/app_timer.h"
#include "common/lib/data_synchronizer.h"
#include "common/lib/thread_synchronizer.h"
#include "platform/thread.h"
#include "tests/common/synchronizer_fixture.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

class SharedSynchronizersTest : public SynchronizerTest {
 protected:
  // Ends the pool before the base fixture's teardown, so each test leaves no pool entry or cleanup
  // event behind.
  void TearDown() override {
    DoneSharedSynchronizers();
    SynchronizerTest::TearDown();
  }

  // Runs a task through s, waits for it and returns the id of the thread it ran on. Comparing two
  // results shows whether two proxies share a thread.
  static uint32_t RunsOn(const RefPtr<IDataSynchronizer>& s) {
    std::atomic<uint32_t> id{0};
    EXPECT_TRUE(TDataSynchronizerTask::RunAndWait(s, [&] { id = CurrentThreadId(); }));
    return id.load();
  }
};

TEST_F(SharedSynchronizersTest, ProxiesShareOneThreadWhichTheCleanupEndsOnceNoneIsLeft) {
  RefPtr<IDataSynchronizer> a = TSharedSynchronizersPool::NewSynchronizer("Shared");
  RefPtr<IDataSynchronizer> b = TSharedSynchronizersPool::NewSynchronizer("Shared");
  EXPECT_TRUE(TSharedSynchronizersPool::IsProxySynchronizer(a));
  EXPECT_EQ(a->GetName(), "Shared");
  EXPECT_EQ(RunsOn(a), RunsOn(b));
  // Usage counts live proxies per name; a name never used counts 0.
  EXPECT_EQ(TSharedSynchronizersPool::GetSynchronizerUsage("Shared"), 2);
  EXPECT_EQ(TSharedSynchronizersPool::GetSynchronizerUsage("Unknown"), 0);

  a->Finalize();
  EXPECT_EQ(TSharedSynchronizersPool::GetSynchronizerUsage("Shared"), 1);
  // RemoveUnused keeps the entry, because b still uses it.
  TSharedSynchronizersPool::RemoveUnused();  // still in use by b
  EXPECT_EQ(TSharedSynchronizersPool::Count(), 1);
  EXPECT_FALSE(b->IsFinalized());
  RunsOn(b);

  b->Finalize();
  a.reset();
  b.reset();
  EXPECT_EQ(TSharedSynchronizersPool::GetSynchronizerUsage("Shared"), 0);
  // No proxy is left, yet the entry and its thread stay until the next cleanup.
  EXPECT_EQ(TSharedSynchronizersPool::Count(), 1);  // until the next cleanup
  TSharedSynchronizersPool::RemoveUnused();
  EXPECT_EQ(TSharedSynchronizersPool::Count(), 0);
  // PumpUntil keeps servicing main-thread calls while the shared thread ends.
  EXPECT_TRUE(PumpUntil([] { return TExThread::ThreadCount() == 0; }));
}

TEST_F(SharedSynchronizersTest, TheCleanupEventRunsOnTheApplicationTimer) {
  InitGlobalTimers();
  // Puts the pool's cleanup event on the timer that InitGlobalTimers started.
  InitSharedSynchronizers(20);
  RefPtr<IDataSynchronizer> s = TSharedSynchronizersPool::NewSynchronizer("Timed");
  RunsOn(s);
  std::this_thread::sleep_for(100ms);
  // A synchronizer in use survives the cleanup events of the 100 ms sleep.
  EXPECT_EQ(TSharedSynchronizersPool::Count(), 1);  // in use
  s->Finalize();
  // No RemoveUnused call here: the timed cleanup drops the entry.
  EXPECT_TRUE(PumpUntil([] { return TSharedSynchronizersPool::Count() == 0; }));
  // The pool's thread ends; the application timer's stays.
  EXPECT_TRUE(PumpUntil([] { return TExThread::ThreadCount() == 1; }));
  DoneSharedSynchronizers();
  DoneGlobalTimers();
}

// A program or library may start and end the pool more than once, and may
// use it before the start or after the end.
TEST_F(SharedSynchronizersTest, StartAndEndAreIdempotentAndTheEndIsNotFinal) {
  RefPtr<IDataSynchronizer> early = TSharedSynchronizersPool::NewSynchronizer("Early");
  // Before the application timer exists, Init registers no cleanup event.
  InitSharedSynchronizers();  // no application timer yet: no cleanup event
  InitGlobalTimers();
  InitSharedSynchronizers(20);
  // Init with a timer adds one event; the second call adds none, so the timer counts 1.
  InitSharedSynchronizers(20);
  EXPECT_EQ(AppTimer()->GetCount(), 1);
  early->Finalize();
  early.reset();
  EXPECT_TRUE(PumpUntil([] { return TSharedSynchronizersPool::Count() == 0; }));
  DoneSharedSynchronizers();
  // The second Done finds nothing left to remove.
  DoneSharedSynchronizers();
  EXPECT_EQ(AppTimer()->GetCount(), 0);

  RefPtr<IDataSynchronizer> late = TSharedSynchronizersPool::NewSynchronizer("Late");
  // The pool still hands out working synchronizers after its end.
  EXPECT_NE(RunsOn(late), 0u);
  late->Finalize();
  late.reset();
  // This Done also drops the finalized entry, so the count is 0 without RemoveUnused.
  DoneSharedSynchronizers();
  EXPECT_EQ(TSharedSynchronizersPool::Count(), 0);
  DoneGlobalTimers();
  EXPECT_TRUE(PumpUntil([] { return TExThread::ThreadCount() == 0; }));
}

TEST_F(SharedSynchronizersTest, FinalizingAProxyFlushesOnlyWhatItHandedIn) {
  RefPtr<IDataSynchronizer> a = TSharedSynchronizersPool::NewSynchronizer("Flush");
  RefPtr<IDataSynchronizer> b = TSharedSynchronizersPool::NewSynchronizer("Flush");
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(a->Synchronize([&] {
      std::this_thread::sleep_for(2ms);
      ++ran;
    }));
  a->Finalize();
  // Finalize returned only after all 20 tasks a handed in had run.
  EXPECT_EQ(ran.load(), 20);
  EXPECT_TRUE(a->IsFinalized());
  // A finalized proxy refuses tasks, while b on the same shared synchronizer still runs them.
  EXPECT_FALSE(a->Synchronize([&] { ++ran; }));
  EXPECT_FALSE(b->IsFinalized());
  EXPECT_TRUE(TDataSynchronizerTask::RunAndWait(b, [&] { ++ran; }));
  EXPECT_EQ(ran.load(), 21);
  b->Finalize();
}

TEST_F(SharedSynchronizersTest, AProxyFinalizedOnTheSharedThreadWaitsForItsTasksThere) {
  RefPtr<IDataSynchronizer> a = TSharedSynchronizersPool::NewSynchronizer("Bubbling", true);
  RefPtr<IDataSynchronizer> b = TSharedSynchronizersPool::NewSynchronizer("Bubbling", true);
  Lines log;
  Event a_queued;
  // b's task runs on the shared thread and waits until a's three tasks are queued.
  ASSERT_TRUE(b->Synchronize([&] {
    a_queued.WaitFor(kInfinite);
    // Finalized on the shared thread, a runs its queued tasks there before this call returns, so
    // "a finalized" is logged after 0, 1 and 2.
    a->Finalize();
    log.Add("a finalized");
  }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a->Synchronize([&, i] { log.Add(std::to_string(i)); }));
  a_queued.SetEvent();
  // b's own flush could run inside a's and end first.
  EXPECT_TRUE(PumpUntil([&] { return log.Size() == 4; }));
  b->Finalize();
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"0", "1", "2", "a finalized"}));
}

TEST_F(SharedSynchronizersTest, PoolSynchronizerSkipsBusyOnes) {
  // Pool candidates are named base:index, and this one is the first.
  RefPtr<IDataSynchronizer> first = TSharedSynchronizersPool::NewSynchronizer("Pool:0");
  Event started, gate;
  first->Synchronize([&] {
    started.SetEvent();
    gate.WaitFor(kInfinite);
  });
  started.WaitFor(kInfinite);
  for (int i = 0; i < 5; ++i) first->Synchronize([] {});
  // The gate blocks the shared thread, so the five empty tasks stay pending.
  ASSERT_EQ(first->PendingCount(), 5);

  // With limit 5, Pool:0's five pending tasks make it busy, and a new Pool:1 is made; with limit
  // 6, Pool:0 qualifies.
  RefPtr<IDataSynchronizer> busy = TSharedSynchronizersPool::PoolSynchronizer("Pool", 5);
  EXPECT_EQ(busy->GetName(), "Pool:1");
  RefPtr<IDataSynchronizer> roomy = TSharedSynchronizersPool::PoolSynchronizer("Pool", 6);
  EXPECT_EQ(roomy->GetName(), "Pool:0");
  gate.SetEvent();
  for (auto* s : {&first, &busy, &roomy}) (*s)->Finalize();
  // The skipped candidate was let go without a complaint.
  EXPECT_FALSE(Output().Contains("not finalized"));
}

TEST_F(SharedSynchronizersTest, Refusals) {
  RefPtr<IDataSynchronizer> made;
  try {
    // The factory's synchronizer is refused after it was made. The pool finalizes it and keeps no
    // entry, as checked below.
    TSharedSynchronizersPool::NewSynchronizer("Processing", [&] {
      made = RefPtr<IDataSynchronizer>(new TThreadProcessingSynchronizer(
          "Processing", [] {}, false, 10, 20));
      return made;
    });
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "TThreadProcessingSynchronizer can't be cached");
  }
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->IsFinalized());
  EXPECT_EQ(TSharedSynchronizersPool::Count(), 0);

  RefPtr<IDataSynchronizer> plain(new TThreadDataSynchronizer("Plain"));
  EXPECT_FALSE(TSharedSynchronizersPool::IsProxySynchronizer(plain));
  try {
    // Only a proxy from the pool can be proxied; a plain synchronizer throws.
    TSharedSynchronizersPool::ProxySynchronizer(plain);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Attempt to create proxy on non shared synchronizer");
  }
  plain->Finalize();
}

TEST_F(SharedSynchronizersTest, AProxyOfAProxySharesItsSynchronizer) {
  RefPtr<IDataSynchronizer> a = TSharedSynchronizersPool::NewSynchronizer("Again");
  // A proxy of a proxy counts as another user of the same name.
  RefPtr<IDataSynchronizer> b = TSharedSynchronizersPool::ProxySynchronizer(a);
  EXPECT_EQ(TSharedSynchronizersPool::GetSynchronizerUsage("Again"), 2);
  auto* pa = dynamic_cast<IProxyDataSynchronizer*>(a.get());
  auto* pb = dynamic_cast<IProxyDataSynchronizer*>(b.get());
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(pa->CommonSynchronizer().get(), pb->CommonSynchronizer().get());
  a->Finalize();
  b->Finalize();
  // After Finalize, a proxy no longer holds its common synchronizer.
  EXPECT_FALSE(pa->CommonSynchronizer());
}

TEST_F(SharedSynchronizersTest, AProxyDroppedWithoutFinalizeSaysSo) {
  RefPtr<IDataSynchronizer> s = TSharedSynchronizersPool::NewSynchronizer("Forgot");
  s.reset();
  // Dropping the last reference without Finalize writes this error line, with the proxy's name.
  EXPECT_TRUE(Output().Contains("******* ERROR ******* Proxy synchronizer not finalized: Forgot"));
}

TEST_F(SharedSynchronizersTest, SharedTimerAndFactorySynchronizers) {
  RefPtr<TxTimer> timer(new TxTimer("Pool Timer"));
  RefPtr<IDataSynchronizer> t = TSharedSynchronizersPool::NewTimerSynchronizer("Clock", timer, 10);
  // A timer synchronizer's name gets ":Event" added to the name given.
  EXPECT_EQ(t->GetName(), "Clock:Event");
  // Its tasks run on the timer's own thread.
  EXPECT_EQ(RunsOn(t), timer->TimerThreadId());
  t->Finalize();

  // A synchronizer of the caller's making; this thread runs its tasks.
  int ran = 0;
  RefPtr<IDataSynchronizer> c = TSharedSynchronizersPool::NewSynchronizer(
      "Custom", [] { return RefPtr<IDataSynchronizer>(new TSimpleDataSynchronizer("Custom")); });
  // Synchronize returns after the task has run, so ran is already 1.
  EXPECT_TRUE(c->Synchronize([&] { ++ran; }));
  EXPECT_EQ(ran, 1);
  c->Finalize();
  t.reset();
  c.reset();
  TSharedSynchronizersPool::RemoveUnused();
  EXPECT_EQ(TSharedSynchronizersPool::Count(), 0);
  // Once its entry is removed, the pool has taken its event off the caller's timer.
  EXPECT_EQ(timer->GetCount(), 0);
}

}  // namespace
}  // namespace vt
