/*
 * Drives TxTimer, which runs its events' handlers on a thread of its own, through the ITxTimer
 * interface. Events come from AddEvent, stay inactive until Activate, run again a full interval
 * after each run ends, and leave through Delete, DelEvent, Clear or the timer's destruction.
 * Synchronized events and Synchronize calls pass work between the timer thread and the main
 * thread, which runs such work only while PumpUntil or PumpFor service its queue. Some tests swap
 * in a fast or wrapping tick source, and the fixture restores the default and waits for every
 * TExThread to end. The last tests cover AppTimer, timers shared by name, module finalization and
 * how seldom an idle thread wakes.
 */
#include "common/lib/tx_timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/lib/app_exception.h"
#include "common/lib/app_stats.h"
#include "common/lib/app_timer.h"
#include "common/lib/ticks.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/thread.h"
#include "tests/common/pump.h"

namespace vt {
namespace {

// Lets a test pass a plain lambda where a TimerProc is expected.
TimerProc Proc(std::function<void(ITxTimerEvent*)> f) { return TimerProc{std::move(f), ""}; }

class TxTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitAppStatistics();
    // The name "Test Timer" shows up below in counter names and debug lines.
    timer_ = RefPtr<ITxTimer>(new TxTimer("Test Timer"));
  }
  void TearDown() override {
    // Dropping the only reference first lets the timer end its thread before the wait below.
    timer_.reset();
    // Timer threads end on their own; wait so that none outlives the test.
    PumpUntil([] { return TExThread::ThreadCount() == 0; });
    SetTickSource(nullptr);
    DoneAppStatistics();
  }
  // The cast holds because SetUp always creates a TxTimer.
  TxTimer* Impl() { return static_cast<TxTimer*>(timer_.get()); }

  RefPtr<ITxTimer> timer_;
};

TEST_F(TxTimerTest, FirstRunAfterTheIntervalThenIntervalAfterEachRunEnds) {
  std::mutex mu;
  std::vector<Clock::time_point> starts, ends;
  auto ev = timer_->AddEvent(150, "periodic", Proc([&](ITxTimerEvent*) {
                               std::lock_guard<std::mutex> lock(mu);
                               starts.push_back(Clock::now());
                               // The 60 ms sleep makes a gap measured from each run's end
                               // distinguishable from one measured from its start.
                               std::this_thread::sleep_for(std::chrono::milliseconds(60));
                               ends.push_back(Clock::now());
                             }),
                             false);
  // AddEvent leaves the event inactive until Activate.
  EXPECT_FALSE(ev->GetActive());
  EXPECT_EQ(ev->GetName(), "periodic");
  const auto activated = Clock::now();
  ev->Activate();
  EXPECT_TRUE(ev->GetActive());
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard<std::mutex> lock(mu);
    return ends.size() >= 3;
  }));
  // Delete waits for a running handler, so nothing appends to starts or ends after this.
  ev->Delete();
  std::lock_guard<std::mutex> lock(mu);
  // The first run comes a whole interval after Activate, not at once; 140 allows 10 ms of clock
  // slack.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(starts[0] - activated).count(),
            140);
  // Measured from the previous end, so with 150 ms intervals and 60 ms runs the starts lie at
  // least 210 ms apart.
  for (size_t i = 1; i < starts.size(); ++i)
    EXPECT_GE(
        std::chrono::duration_cast<std::chrono::milliseconds>(starts[i] - ends[i - 1]).count(),
        140);
  // Each run's length went to the event's statistics counter.
  RefPtr<IAppStatCounter> c = TAppStatRegistry::Counter("Event.Test Timer.periodic", false);
  // After Delete the lookup finds no counter.
  EXPECT_FALSE(c);  // it is dynamic: gone with the event
}

TEST_F(TxTimerTest, RunTimeGoesToTheEventCounter) {
  std::atomic<int> runs{0};
  // An interval of 0 makes the event due again as soon as each run ends.
  auto ev = timer_->AddEvent(0, "measured", Proc([&](ITxTimerEvent*) { ++runs; }), false);
  ev->Activate();
  ASSERT_TRUE(PumpUntil([&] { return runs >= 2; }));
  TAppStatCounterRec rec;
  TAppStatRegistry::DynCounter("Event.Test Timer.measured")->GetData(rec);
  // Each run is recorded, so two runs give at least two changes.
  EXPECT_GE(rec.Changes, 2);
  ev->Delete();
}

TEST_F(TxTimerTest, RestartIsDueAtOnceResetAFullIntervalLater) {
  std::atomic<int> runs{0};
  auto ev = timer_->AddEvent(3000, "r", Proc([&](ITxTimerEvent*) { ++runs; }), false);
  ev->Activate();
  PumpFor(100);
  // With a 3000 ms interval nothing is due yet.
  EXPECT_EQ(runs, 0);
  // Restart makes the event due at once, well inside the 1500 ms wait.
  EXPECT_TRUE(ev->Restart());
  EXPECT_TRUE(PumpUntil([&] { return runs == 1; }, 1500));
  const uint32_t before = TickNow();
  // Reset sets the new interval and starts it from now, so the next run is 4000 ms away and none
  // comes in the 300 ms below.
  EXPECT_TRUE(ev->Reset(4000));
  EXPECT_EQ(ev->GetInterval(), 4000);
  EXPECT_GE(TickDiff(before, ev->GetLastTime()), 0u);
  EXPECT_NE(ev->GetLastTime(), 0u);
  PumpFor(300);
  EXPECT_EQ(runs, 1);
  ev->Delete();
  // After Delete these calls return false and the event is no longer linked to a timer.
  EXPECT_FALSE(ev->Restart());
  EXPECT_FALSE(ev->Reset());
  EXPECT_FALSE(ev->GetActive());
  EXPECT_FALSE(ev->GetTimer());
}

TEST_F(TxTimerTest, EventHeldOnlyByTheTimerIsDeletedWithoutRunning) {
  std::atomic<int> runs{0};
  {
    // Not due before the scope ends: activation counts as a run, so the first
    // one is a whole interval away. (A 0 ms interval would rightly run while held.)
    auto ev = timer_->AddEvent(300, "orphan", Proc([&](ITxTimerEvent*) { ++runs; }), false);
    ev->Activate();
    EXPECT_EQ(timer_->GetCount(), 1);
  }
  // Once the test's reference is gone, the timer drops the event by itself, without Delete.
  EXPECT_TRUE(PumpUntil([&] { return timer_->GetCount() == 0; }));
  EXPECT_EQ(runs, 0);
}

TEST_F(TxTimerTest, NegativeIntervalIsNeverDue) {
  std::atomic<int> runs{0};
  // A negative interval leaves the active event never due.
  auto ev = timer_->AddEvent(-1, "never", Proc([&](ITxTimerEvent*) { ++runs; }), false);
  ev->Activate();
  PumpFor(300);
  EXPECT_EQ(runs, 0);
  ev->Delete();
}

TEST_F(TxTimerTest, DeleteWaitsForARunningHandlerButNotFromInsideIt) {
  std::atomic<bool> entered{false}, left{false};
  auto ev = timer_->AddEvent(0, "slow", Proc([&](ITxTimerEvent*) {
                               entered = true;
                               std::this_thread::sleep_for(std::chrono::milliseconds(200));
                               left = true;
                             }),
                             false);
  ev->Activate();
  ASSERT_TRUE(PumpUntil([&] { return entered.load(); }));
  std::thread([&] {
    ev->Delete();
    // Delete from another thread blocks until the running handler returns.
    EXPECT_TRUE(left);  // the run ended before Delete returned
  }).join();
  EXPECT_EQ(timer_->GetCount(), 0);

  // On the main thread too (it polls while servicing its queue).
  entered = left = false;
  ev = timer_->AddEvent(0, "slow", Proc([&](ITxTimerEvent*) {
                          entered = true;
                          std::this_thread::sleep_for(std::chrono::milliseconds(100));
                          left = true;
                        }),
                        false);
  ev->Activate();
  ASSERT_TRUE(PumpUntil([&] { return entered.load(); }));
  // The main thread keeps servicing its queue while Delete waits for the handler here.
  ev->Delete();
  EXPECT_TRUE(left);

  // From inside the handler Delete does not wait for itself.
  std::atomic<int> runs{0};
  std::atomic<int64_t> delete_ms{-1};
  ev = timer_->AddEvent(0, "self", Proc([&](ITxTimerEvent* sender) {
                          ++runs;
                          const auto t = Clock::now();
                          // Deleting itself from inside its handler returns without waiting for
                          // the run in progress.
                          sender->Delete();
                          delete_ms = MsSince(t);
                        }),
                        false);
  ev->Activate();
  ASSERT_TRUE(PumpUntil([&] { return delete_ms >= 0; }));
  EXPECT_LT(delete_ms, 1000);  // waiting for itself would take the full 60 s
  PumpFor(50);
  // Exactly one run, because the event deleted itself during the first.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(timer_->GetCount(), 0);
}

// The deactivation wait gives up after 60000 ms of ticks; a racing tick
// source gets there in a fraction of a second.
std::atomic<uint32_t> g_fast_ticks{1000};
// Each call moves 1000 ticks ahead, so the 60000-tick wait is used up after 60 calls.
uint32_t FastTicks() { return g_fast_ticks += 1000; }

TEST_F(TxTimerTest, DeactivationTimeoutRaisesTheMessage) {
  std::atomic<bool> entered{false}, release{false}, left{false};
  auto ev = timer_->AddEvent(0, "Stuck Event", Proc([&](ITxTimerEvent*) {
                               entered = true;
                               while (!release)
                                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
                               left = true;
                             }),
                             false);
  ev->Activate();
  ASSERT_TRUE(PumpUntil([&] { return entered.load(); }));
  // Swapped in only after the handler is stuck, so the fast ticks cut short the Delete wait that
  // follows.
  SetTickSource(&FastTicks);
  std::string message;
  std::thread([&] {
    try {
      // Waits on the stuck run until the fast ticks exceed the limit, then throws; the exception
      // is caught on this thread.
      ev->Delete();
    } catch (const Exception& e) {
      message = e.what();
    }
  }).join();
  // The real tick source comes back before any assertion can leave the test.
  SetTickSource(nullptr);
  EXPECT_EQ(message, "Timeout waiting for event \"Stuck Event\" to be deactivated");
  // Letting the handler end lets teardown find no thread still running.
  release = true;
  EXPECT_TRUE(PumpUntil([&] { return left.load(); }));
}

// Ticks that cross 0xFFFFFFFF shortly after the test starts.
std::atomic<uint32_t> g_tick_offset{0};
uint32_t WrappingTicks() { return TickCount32() + g_tick_offset.load(); }

TEST_F(TxTimerTest, TickWrapAroundDoesNotStallEvents) {
  // The offset makes WrappingTicks return 0xFFFFFFFF - 250 right now: with a real count T, T +
  // (0xFFFFFFFF - 250 - T) is that value, about 250 ms before the wrap.
  g_tick_offset = 0xFFFFFFFFu - 250 - TickCount32();
  SetTickSource(&WrappingTicks);
  std::atomic<int> runs{0};
  std::atomic<uint32_t> last_tick{0};
  auto ev = timer_->AddEvent(60, "wrap", Proc([&](ITxTimerEvent*) {
                               ++runs;
                               last_tick = TickNow();
                             }),
                             false);
  ev->Activate();
  // Over 250 ms before the wrap and 650 ms after it.
  PumpFor(900);
  ev->Delete();
  // Ticks below 0x80000000 appear only after the wrap, since before it they stayed near
  // 0xFFFFFFFF.
  EXPECT_LT(last_tick.load(), 0x80000000u);  // it ran after the wrap
  // 900 ms at a 60 ms interval allows about 15 runs, so 8 leaves room for slack but fails if the
  // wrap stalls the event.
  EXPECT_GE(runs, 8);
}

TEST_F(TxTimerTest, DisabledTimerRunsNothingUntilEnabled) {
  std::atomic<int> runs{0};
  std::atomic<bool> in_handler{false};
  auto ev = timer_->AddEvent(0, "e", Proc([&](ITxTimerEvent*) {
                               in_handler = true;
                               ++runs;
                               std::this_thread::sleep_for(std::chrono::milliseconds(20));
                               in_handler = false;
                             }),
                             false);
  ev->Activate();
  ASSERT_TRUE(PumpUntil([&] { return runs > 0; }));
  // Disabling runs on the timer thread, between two runs.
  EXPECT_TRUE(timer_->DoSetEnabled(false));
  // DoSetEnabled returned between two runs, so no handler is in progress.
  EXPECT_FALSE(in_handler);
  EXPECT_FALSE(timer_->GetEnabled());
  const int seen = runs;
  PumpFor(400);
  EXPECT_EQ(runs, seen);
  // Runs resume once the timer is enabled again.
  timer_->SetEnabled(true);
  EXPECT_TRUE(PumpUntil([&] { return runs > seen; }));
  ev->Delete();
}

TEST_F(TxTimerTest, SynchronizedEventRunsOnTheMainThread) {
  std::atomic<int> runs{0};
  std::atomic<bool> on_main{false};
  std::atomic<bool> timer_waited{false};
  TxTimer* impl = Impl();
  auto ev = timer_->AddEvent(0, "sync", Proc([&](ITxTimerEvent* sender) {
                               on_main = IsMainThread();
                               timer_waited = impl->InSynchronize();
                               EXPECT_TRUE(sender->IsInEvent());
                               ++runs;
                             }),
                             true);
  ev->Activate();
  // Nothing runs while the main thread does not service its queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(PumpUntil([&] { return runs > 0; }));
  EXPECT_TRUE(on_main);
  EXPECT_TRUE(timer_waited);
  // Deleting from the main thread while the event waits for it needs no
  // servicing of its own.
  ASSERT_TRUE(PumpUntil([&] { return impl->InSynchronize(); }));
  ev->Delete();
  // The timer thread leaves its wait once the event is gone.
  PumpUntil([&] { return !impl->InSynchronize(); });
  EXPECT_EQ(timer_->GetCount(), 0);
}

TEST_F(TxTimerTest, HandlerExceptionsAreReportedAndTheScheduleGoesOn) {
  // Static because the hook captures nothing and must still reach the counter.
  static std::atomic<int> reported{0};
  reported = 0;
  // The old hook is kept and put back once the event is deleted.
  const AppExceptionHook old = AppExceptionProc.exchange([](const std::exception&) { ++reported; });
  std::atomic<int> runs{0};
  auto ev = timer_->AddEvent(10, "thrower", Proc([&](ITxTimerEvent*) {
                               ++runs;
                               // Each exception goes to the hook, and the event keeps its 10 ms
                               // schedule.
                               throw std::runtime_error("tick failed");
                             }),
                             false);
  ev->Activate();
  EXPECT_TRUE(PumpUntil([&] { return runs >= 3; }));
  ev->Delete();
  AppExceptionProc = old;
  EXPECT_GE(reported, 3);
}

struct WatchdogOwner {
  void Tick() { ++ticks; }
  std::atomic<int> ticks{0};
};

TEST_F(TxTimerTest, UnnamedEventIsNamedAfterTheHandlersClass) {
  WatchdogOwner owner;
  // No name is given here, so the event is named after the handler's class.
  auto ev = timer_->AddEvent(15000, TimerMethod(&owner, &WatchdogOwner::Tick), false);
  EXPECT_EQ(ev->GetName(), "WatchdogOwner:Timer Event");
  EXPECT_EQ(ev->GetInterval(), 15000);
  EXPECT_FALSE(ev->GetSynchronized());
  RefPtr<ITxTimerEvent> held = ev;
  // DelEvent also clears the caller's reference, as the check below shows.
  timer_->DelEvent(held);
  EXPECT_FALSE(held);
  EXPECT_EQ(timer_->GetCount(), 0);
}

TEST_F(TxTimerTest, ClearUnlinksEveryEvent) {
  std::atomic<int> runs{0};
  // A 60000 ms interval keeps this event from running during the test, and the posted call is due
  // only after 200 ms.
  auto ev = timer_->AddEvent(60000, "a", Proc([&](ITxTimerEvent*) { ++runs; }), false);
  ev->Activate();
  auto posted = timer_->PostEvent([&] { ++runs; }, 200, false, "later");
  EXPECT_EQ(timer_->GetCount(), 2);
  // Clear drops both events before either runs.
  timer_->Clear();
  EXPECT_EQ(timer_->GetCount(), 0);
  EXPECT_FALSE(ev->GetTimer());
  PumpFor(400);
  EXPECT_EQ(runs, 0);  // the posted call was dropped
  ev->Delete();        // an unlinked event deletes quietly
}

TEST_F(TxTimerTest, DestructionEndsTheThreadAndSaysSo) {
  std::vector<std::string> lines;
  std::mutex mu;
  SetDebugOutputObserver([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line);
  });
  auto ev = timer_->AddEvent(100, "x", Proc([](ITxTimerEvent*) {}), false);
  ev->Activate();
  // The id lets the check below follow the thread after the timer is gone.
  const uint32_t id = Impl()->TimerThreadId();
  ASSERT_TRUE(PumpUntil([&] { return TExThread::ThreadExists(id); }));
  timer_.reset();
  // Dropping the timer's last reference unlinks its events at once.
  EXPECT_FALSE(ev->GetTimer());
  EXPECT_TRUE(PumpUntil([&] { return !TExThread::ThreadExists(id); }));
  SetDebugOutputObserver(nullptr);
  // The thread may finish before the timer's own line is written.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"Test Timer: Timer Thread Finished",
                                             "Timer (Test Timer) finalized..."}));
}

// --- posted calls ----------------------------------------------------------

TEST_F(TxTimerTest, PostedCallRunsOnceAndItsEventGoes) {
  std::atomic<int> runs{0};
  std::atomic<bool> on_timer{false};
  // The posted call counts as an event only until it has run.
  const int before = timer_->GetCount();
  timer_->PostEvent(
      [&] {
        // A posted call runs on the timer thread.
        on_timer = timer_->IsInTimerThread();
        ++runs;
      },
      0, false, "once");
  EXPECT_TRUE(PumpUntil([&] { return runs == 1 && timer_->GetCount() == before; }));
  // Gives time for a second run that must not come.
  PumpFor(50);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(on_timer);

  // A notify form receives its event; a synchronised one runs on the main
  // thread.
  std::atomic<bool> got_sender{false}, notify_on_main{false};
  // The notify form returns its event, whose name is "PostEvent:" plus the given name.
  auto ev = timer_->PostEvent(Proc([&](ITxTimerEvent* sender) {
                                got_sender =
                                    sender != nullptr && sender->GetName() == "PostEvent:note";
                                notify_on_main = IsMainThread();
                              }),
                              20, true, "note");
  EXPECT_EQ(ev->GetName(), "PostEvent:note");
  EXPECT_TRUE(PumpUntil([&] { return got_sender.load(); }));
  EXPECT_TRUE(notify_on_main);
}

TEST_F(TxTimerTest, SynchronizeRunsOnTheTimerThreadAndWaits) {
  std::atomic<bool> on_timer{false};
  std::thread([&] {
    // From another thread Synchronize runs the call on the timer thread and returns true once it
    // has finished.
    EXPECT_TRUE(timer_->Synchronize([&] { on_timer = timer_->IsInTimerThread(); }));
  }).join();
  EXPECT_TRUE(on_timer);
  // From the main thread too.
  on_timer = false;
  EXPECT_TRUE(timer_->Synchronize([&] { on_timer = timer_->IsInTimerThread(); }));
  EXPECT_TRUE(on_timer);

  // On the timer thread itself it runs at once.
  std::atomic<bool> inline_ran{false}, result{false};
  // Called from the timer thread, the nested Synchronize runs its call at once and returns true.
  timer_->PostEvent([&] { result = timer_->Synchronize([&] { inline_ran = true; }); }, 0, false);
  EXPECT_TRUE(PumpUntil([&] { return result.load(); }));
  EXPECT_TRUE(inline_ran);
}

TEST_F(TxTimerTest, MainThreadSynchronizeWhileTheTimerWaitsForItIsQueued) {
  std::atomic<int> sync_runs{0};
  auto ev = timer_->AddEvent(0, "sync", Proc([&](ITxTimerEvent*) { ++sync_runs; }), true);
  ev->Activate();
  const auto t = Clock::now();
  // Plain sleeping, not pumping, so the synchronized event stays waiting for the main thread.
  while (!Impl()->InSynchronize() && MsSince(t) < 5000)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(Impl()->InSynchronize());
  std::atomic<bool> ran{false};
  // The timer thread is waiting for this thread, so waiting back for it would stall both; the call
  // is queued and true returns at once.
  EXPECT_TRUE(timer_->Synchronize([&] { ran = true; }));
  EXPECT_FALSE(ran);  // queued for the main thread, not waited for
  // Pumping then runs the queued call and lets the synchronized event finish.
  EXPECT_TRUE(PumpUntil([&] { return ran && sync_runs > 0; }));
  ev->Delete();
}

TEST_F(TxTimerTest, SyncEventThatTimesOutNeverRunsLater) {
  std::atomic<bool> busy{false}, release{false};
  auto blocker = timer_->AddEvent(0, "busy", Proc([&](ITxTimerEvent* sender) {
                                    busy = true;
                                    while (!release)
                                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                    sender->Deactivate(false);
                                  }),
                                  false);
  blocker->Activate();
  ASSERT_TRUE(PumpUntil([&] { return busy.load(); }));
  std::atomic<int> ran{0};
  bool result = true;
  int64_t took = 0;
  std::thread([&] {
    const auto t = Clock::now();
    // Delay 0 and a 100 ms limit: the timer thread stays busy, so the call times out and false
    // comes back after about 100 ms.
    result = timer_->SyncEvent([&] { ++ran; }, 0, 100, false, "late");
    took = MsSince(t);
  }).join();
  EXPECT_FALSE(result);
  EXPECT_GE(took, 95);
  release = true;
  PumpFor(200);
  // Once the timer is free, the timed-out call is dropped, not run late.
  EXPECT_EQ(ran, 0);
  blocker->Delete();
  EXPECT_EQ(timer_->GetCount(), 0);
}

// --- global and shared timers ----------------------------------------------

TEST(GlobalTimersTest, InitAndDone) {
  InitGlobalTimers();
  // InitGlobalTimers creates the AppTimer named "Global AppTimer".
  RefPtr<ITxTimer> app = AppTimer();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->GetName(), "Global AppTimer");
  std::atomic<int> runs{0};
  auto ev = app->AddEvent(10, "e", Proc([&](ITxTimerEvent*) { ++runs; }), false);
  ev->Activate();
  EXPECT_TRUE(PumpUntil([&] { return runs > 0; }));
  app.reset();
  // The test's reference goes first; DoneGlobalTimers then clears AppTimer and unlinks its events.
  DoneGlobalTimers();
  EXPECT_FALSE(AppTimer());
  EXPECT_FALSE(ev->GetTimer());
  ev->Delete();
  EXPECT_TRUE(PumpUntil([] { return TExThread::ThreadCount() == 0; }));
}

TEST(GlobalTimersTest, SharedTimersAreSharedByNameWhileHeld) {
  // Before InitGlobalTimers there is no registry, so nothing is returned.
  EXPECT_FALSE(GetSharedTimer("X"));  // no registry yet
  InitGlobalTimers();
  RefPtr<IBasicTxTimer> a = GetSharedTimer("X");
  RefPtr<IBasicTxTimer> b = GetSharedTimer("X");
  // While a reference is held, the same name gives the same timer.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->GetName(), "X");
  EXPECT_EQ(SharedTimerCount(), 1);
  a.reset();
  b.reset();
  // The entry goes once its last reference is dropped, and a later call creates a new one.
  EXPECT_EQ(SharedTimerCount(), 0);
  RefPtr<IBasicTxTimer> c = GetSharedTimer("X");
  EXPECT_EQ(SharedTimerCount(), 1);
  std::atomic<int> runs{0};
  EXPECT_TRUE(c->Synchronize([&] { ++runs; }));
  // Synchronize has finished the call before it returns.
  EXPECT_EQ(runs, 1);

  // Destroying the registry clears timers that are still held.
  DoneGlobalTimers();
  // After the registry is gone, the still-held timer refuses new events and Synchronize calls.
  EXPECT_FALSE(c->AddEvent(10, "e", Proc([](ITxTimerEvent*) {}), false));
  EXPECT_FALSE(c->Synchronize([&] { ++runs; }));
  EXPECT_EQ(runs, 1);
  c.reset();
  EXPECT_TRUE(PumpUntil([] { return TExThread::ThreadCount() == 0; }));
}

TEST(GlobalTimersTest, ModuleEndStopsLoopsAndParksThreadsUntilTheirTimerGoes) {
  InitGlobalTimers();
  RefPtr<ITxTimer> held(new TxTimer("Held"));
  std::atomic<int> runs{0};
  auto ev = held->AddEvent(5, "e", Proc([&](ITxTimerEvent*) { ++runs; }), false);
  ev->Activate();
  ASSERT_TRUE(PumpUntil([&] { return runs > 0; }));
  const uint32_t id = static_cast<TxTimer*>(held.get())->TimerThreadId();
  // FinalizeTimers drops AppTimer and stops every event loop; the held timer's thread stays alive
  // until the timer itself goes.
  FinalizeTimers();
  EXPECT_FALSE(AppTimer());
  PumpFor(50);
  const int seen = runs;
  PumpFor(100);
  EXPECT_EQ(runs, seen);                     // the loop has stopped
  EXPECT_TRUE(TExThread::ThreadExists(id));  // but the thread stays for its timer
  ev->Delete();
  held.reset();
  EXPECT_TRUE(PumpUntil([&] { return !TExThread::ThreadExists(id); }));
  // Turns the finalizing state off again before later tests.
  SetTimersFinalizing(false);
}

// An idle timer thread sleeps without limit while it has no events, and
// wakes at most about once a second while it has only far-off ones.
TEST(TimerWakeTest, IdleThreadWakesOnlyAsOftenAsItMust) {
  RefPtr<ITxTimer> timer(new TxTimer("Idle"));
  auto* impl = static_cast<TxTimer*>(timer.get());
  PumpFor(300);
  // With no events the thread has not woken at all.
  EXPECT_EQ(impl->WakeCount(), 0u);
  auto ev = timer->AddEvent(15000, "far", Proc([](ITxTimerEvent*) {}), false);
  ev->Activate();
  const uint64_t before = impl->WakeCount();
  PumpFor(1200);
  // About one wake a second over 1200 ms, plus slack, gives at most 3.
  EXPECT_LE(impl->WakeCount() - before, 3u);
  ev->Delete();
  timer.reset();
  PumpUntil([] { return TExThread::ThreadCount() == 0; });
}

}  // namespace
}  // namespace vt
