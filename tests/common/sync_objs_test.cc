/*
 * Tests the synchronisation primitives. TickDiff must handle a counter that wraps.
 * TXCriticalSection must be re-entrant for its owner and give up timed entries, report waiting
 * threads, and service main-thread calls while the main thread waits to enter. TXSimpleRWSync maps
 * reads and writes onto one section. The tests also cover manual-reset and auto-reset events, and
 * TLockedVar's get, set, clear and Access, with the rule for "assigned" supplied by a subclass.
 */
#include "common/lib/sync_objs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/lib/main_thread.h"
#include "common/lib/ticks.h"

namespace vt {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(TickDiffTest, ToleratesOneWrap) {
  struct Case {
    // When now is below start, the expected values fit (0xFFFFFFFF - start) + now. For 0xFFFFFFF0
    // and 0x10 that is 0x0F + 0x10 = 0x1F, and for 1 and 0 it is 0xFFFFFFFE.
    uint32_t start, now, expected;
  } cases[] = {
      {0, 0, 0},
      {100, 250, 150},
      {0xFFFFFFF0u, 0xFFFFFFFFu, 0x0F},
      // Across the wrap the result is one less than the modular difference.
      {0xFFFFFFF0u, 0x10, 0x1F},
      {1, 0, 0xFFFFFFFEu},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TickDiff(c.start, c.now), c.expected) << c.start << " " << c.now;
}

TEST(TXCriticalSectionTest, NameAndDefaults) {
  TXCriticalSection cs("MyOwner");
  EXPECT_EQ(cs.Name(), "MyOwner");
  // The default maximum wait time is 10.
  EXPECT_EQ(cs.MaxWaitTime(), 10u);
  EXPECT_FALSE(cs.IsLockedAndOwned());
}

TEST(TXCriticalSectionTest, ReentrantForOwnerExclusiveForOthers) {
  TXCriticalSection cs("cs");
  cs.Enter();
  // The owner's TryEnter succeeds at once, so the section is now entered twice and needs two
  // Releases.
  EXPECT_TRUE(cs.TryEnter(0));
  EXPECT_TRUE(cs.IsLockedAndOwned());
  // One Release leaves one entry, so the section stays locked.
  cs.Release();
  EXPECT_TRUE(cs.IsLockedAndOwned());
  bool other_got_it = true;
  std::thread([&] {
    other_got_it = cs.TryEnter(0);
    // A release by a thread that does not own the section changes nothing.
    cs.Release();
  }).join();
  EXPECT_FALSE(other_got_it);
  EXPECT_TRUE(cs.IsLockedAndOwned());
  cs.Release();
  EXPECT_FALSE(cs.IsLockedAndOwned());
  std::thread([&] {
    other_got_it = cs.TryEnter(0);
    if (other_got_it) cs.Release();
  }).join();
  // After the owner's last Release, another thread can enter.
  EXPECT_TRUE(other_got_it);
}

TEST(TXCriticalSectionTest, TimedEntryGivesUpAfterTheWait) {
  TXCriticalSection cs("cs");
  std::atomic<bool> held{false}, done{false};
  std::thread holder([&] {
    cs.Enter();
    held = true;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cs.Release();
  });
  while (!held) std::this_thread::yield();
  bool immediate = true, timed = true;
  int64_t immediate_ms = 0, timed_ms = 0;
  std::thread waiter([&] {
    auto t = Clock::now();
    // With a zero wait, TryEnter returns at once.
    immediate = cs.TryEnter(0);
    immediate_ms = MsSince(t);
    t = Clock::now();
    // A 50 ms wait gives up after about 50 ms; the bounds leave room for timer slack.
    timed = cs.TryEnter(50);
    timed_ms = MsSince(t);
  });
  waiter.join();
  EXPECT_FALSE(immediate);
  EXPECT_LT(immediate_ms, 200);
  EXPECT_FALSE(timed);
  EXPECT_GE(timed_ms, 45);
  EXPECT_LT(timed_ms, 1000);
  // An unlimited entry off the main thread blocks until the holder leaves.
  std::atomic<bool> blocked_got_it{false};
  std::thread blocker([&] {
    cs.Enter();
    blocked_got_it = true;
    cs.Release();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // After 20 ms the blocker is still waiting for the holder.
  EXPECT_FALSE(blocked_got_it);
  done = true;
  holder.join();
  blocker.join();
}

TEST(TXCriticalSectionTest, IsAwaitedWhileAnotherThreadWaits) {
  TXCriticalSection cs("cs");
  cs.Enter();
  EXPECT_FALSE(cs.IsAwaited());
  std::thread waiter([&] {
    cs.Enter();
    cs.Release();
  });
  const auto t = Clock::now();
  while (!cs.IsAwaited() && MsSince(t) < 5000) std::this_thread::yield();
  EXPECT_TRUE(cs.IsAwaited());
  cs.Release();
  waiter.join();
  // After the waiter has entered and left, no thread waits.
  EXPECT_FALSE(cs.IsAwaited());
}

// A worker that holds the section and synchronises with the main thread
// before it lets go must not dead-lock the main thread's unlimited Enter.
TEST(TXCriticalSectionTest, MainThreadEnterServicesQueuedCalls) {
  TXCriticalSection cs("cs");
  std::atomic<bool> held{false};
  bool ran_on_main = false;
  std::thread worker([&] {
    cs.Enter();
    held = true;
    SynchronizeMain([&] { ran_on_main = true; });
    cs.Release();
  });
  while (!held) std::this_thread::yield();
  // While it waits, the main thread's Enter runs the worker's queued call, so the worker can
  // release. ran_on_main is true as soon as Enter returns.
  cs.Enter();
  EXPECT_TRUE(ran_on_main);
  cs.Release();
  worker.join();
}

TEST(TXSimpleRWSyncTest, BeginWriteAnswersFalseButHoldsTheLock) {
  RefPtr<IReadWriteSyncEx> sync(new TXSimpleRWSync("rw"));
  // BeginWrite returns false, yet the lock is taken.
  EXPECT_FALSE(sync->BeginWrite());
  EXPECT_TRUE(sync->IsLockedAndOwned());
  sync->BeginRead();  // readers and writers share one re-entrant section
  bool other = true;
  // Another thread cannot enter while this thread holds the section for reading and writing.
  std::thread([&] { other = sync->TryEnter(0); }).join();
  EXPECT_FALSE(other);
  sync->EndRead();
  sync->EndWrite();
  // EndRead and EndWrite each undo one entry, which unlocks the section.
  EXPECT_FALSE(sync->IsLockedAndOwned());
}

TEST(TXLightweightEventTest, ManualResetWithTimeout) {
  // Starts unset.
  RefPtr<ILightweightEvent> ev(new TXLightweightEvent(false, 10));
  EXPECT_EQ(ev->WaitFor(0), kTimedOut);
  EXPECT_EQ(ev->WaitFor(20), kTimedOut);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ev->SetEvent();
  });
  // The unlimited wait returns once the other thread sets the event, after about 20 ms.
  EXPECT_EQ(ev->WaitFor(kInfinite), kSignaled);
  setter.join();
  EXPECT_EQ(ev->WaitFor(0), kSignaled);  // stays set until reset
  ev->ResetEvent();
  EXPECT_EQ(ev->WaitFor(0), kTimedOut);
  RefPtr<ILightweightEvent> initially_set(new TXLightweightEvent(true, 0));
  EXPECT_EQ(initially_set->WaitFor(0), kSignaled);
}

TEST(TEventTest, AutoResetReleasesOneWait) {
  // Starts signaled; the first wait consumes the signal.
  Event ev(false, true);
  EXPECT_EQ(ev.WaitFor(0), kSignaled);
  EXPECT_EQ(ev.WaitFor(0), kTimedOut);
}

class IntHolder : public TLockedVar<int> {
 public:
  using TLockedVar<int>::TLockedVar;

 protected:
  // Zero counts as not assigned, so GetVar, GetAndClearVar and Access report false for it.
  bool Assigned(const int& v) const override { return v != 0; }
};

TEST(TLockedVarTest, GetSetClearAndAccess) {
  IntHolder empty;
  int out = 7;
  EXPECT_FALSE(empty.GetAndClearVar(out));
  // On an empty holder, GetAndClearVar still writes the cleared value, 0, to out.
  EXPECT_EQ(out, 0);
  EXPECT_FALSE(empty.IsAssigned());
  // Access does not call the callback when no value is assigned.
  EXPECT_FALSE(empty.Access([](int&) { ADD_FAILURE() << "called for an empty value"; }));

  IntHolder holder(5);
  EXPECT_TRUE(holder.GetVar(out));
  EXPECT_EQ(out, 5);
  // The callback runs after the lock is released, so it may use the holder.
  EXPECT_TRUE(holder.Access([&](int& v) {
    EXPECT_EQ(v, 5);
    holder.SetVar(9);
  }));
  // Reads the 9 set inside the callback and clears the holder back to 0.
  EXPECT_TRUE(holder.GetAndClearVar(out));
  EXPECT_EQ(out, 9);
  EXPECT_FALSE(holder.IsAssigned());
}

}  // namespace
}  // namespace vt
