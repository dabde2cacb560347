#include "common/lib/ex_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/lib/app_exception.h"
#include "platform/debug_output.h"
#include "platform/thread.h"
#include "tests/common/pump.h"

namespace vt {
namespace {

// Runs until it is told to stop (or terminated); records what the run
// wrapper gave it.
class Worker : public TExThread {
 public:
  explicit Worker(bool suspended = false, std::string name = "",
                  std::atomic<int>* destroyed = nullptr)
      : TExThread(suspended, std::move(name)), destroyed_(destroyed) {}

  std::atomic<bool> stop{false};
  std::atomic<bool> ignore_terminate{false};
  std::atomic<bool> running{false};
  std::atomic<bool> was_current{false};
  std::atomic<bool> was_registered{false};
  std::atomic<int> exit_code{0};

 protected:
  ~Worker() override {
    if (destroyed_) ++*destroyed_;
  }
  void Execute() override {
    was_current = CurrentThread() == this;
    was_registered = ThreadExists(CurrentThreadId());
    BeginTask("working");
    running = true;
    while (!stop && (ignore_terminate || !Terminated()))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    SetReturnValue(exit_code);
  }

 private:
  std::atomic<int>* destroyed_;
};

TEST(TExThreadTest, RunWrapperRegistersAndNamesTheThread) {
  std::atomic<int> destroyed{0};
  RefPtr<Worker> t = NewThread<Worker>(false, "", &destroyed);
  EXPECT_EQ(t->RefCount(), 1);
  ASSERT_TRUE(PumpUntil([&] { return t->running.load(); }));
  EXPECT_TRUE(t->was_current);
  EXPECT_TRUE(t->was_registered);
  EXPECT_TRUE(TExThread::ThreadExists(t->ThreadID()));
  EXPECT_GE(TExThread::ThreadCount(), 1);
  EXPECT_EQ(t->ThreadName(), "Worker");
  const std::string system_name = GetThreadName(t->ThreadID());
  if (!system_name.empty()) {
    EXPECT_EQ(system_name, "Worker");
  }
  EXPECT_EQ(t->CurrentTask(), "working");
  EXPECT_EQ(TExThread::CurrentThread(), nullptr);

  const uint32_t id = t->ThreadID();
  t->exit_code = 7;
  t->stop = true;
  EXPECT_EQ(t->WaitFor(), 7u);
  EXPECT_TRUE(t->Finished());
  // Still registered until destroyed.
  EXPECT_TRUE(TExThread::ThreadExists(id));
  t.reset();
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(TExThread::ThreadExists(id));
}

TEST(TExThreadTest, ReferencesKeepTheObjectAndFreeRefusesWhileHeld) {
  std::atomic<int> destroyed{0};
  RefPtr<Worker> t = NewThread<Worker>(false, "Named", &destroyed);
  EXPECT_EQ(t->ThreadName(), "Named");
  t->AddRef();  // a second owner
  try {
    t->Free();
    ADD_FAILURE() << "Free of a referenced thread";
  } catch (const InvalidPointer& e) {
    EXPECT_STREQ(e.what(), "Invalid pointer operation");
  }
  t->ReleaseRef();  // the second owner's
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(t->RefCount(), 1);
  // The last release of a running thread terminates it and waits.
  t.reset();
  EXPECT_EQ(destroyed, 1);
}

TEST(TExThreadTest, ExceptionInTheWorkEndsTheThreadQuietly) {
  static std::atomic<int> reported{0};
  reported = 0;
  const AppExceptionHook old = AppExceptionProc.exchange([](const std::exception&) { ++reported; });
  RefPtr<TExThread> t = NewThread<TExThread>(true, "Thrower");
  t->SetOnExecute([](TExThread*) { throw std::runtime_error("boom"); });
  t->Start();
  EXPECT_EQ(t->WaitFor(5000), 0u);
  EXPECT_TRUE(t->Finished());
  EXPECT_EQ(reported, 0);
  t.reset();
  AppExceptionProc = old;
}

TEST(TExThreadTest, CreatedSuspendedRunsOnlyAfterStart) {
  RefPtr<Worker> t = NewThread<Worker>(true);
  EXPECT_NE(t->ThreadID(), 0u);
  EXPECT_TRUE(t->Suspended());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(t->running);
  EXPECT_EQ(t->Resume(), 0);
  EXPECT_FALSE(t->Suspended());
  ASSERT_TRUE(PumpUntil([&] { return t->running.load(); }));
  t.reset();

  // Released without ever running: the work never starts.
  RefPtr<Worker> never = NewThread<Worker>(true);
  never.reset();
}

TEST(TExThreadTest, TerminateAndWaitOnTheMainThreadDoesNotWait) {
  RefPtr<Worker> t = NewThread<Worker>();
  t->ignore_terminate = true;
  ASSERT_TRUE(PumpUntil([&] { return t->running.load(); }));
  const auto start = Clock::now();
  t->TerminateAndWait();  // the thread goes on until told to stop
  EXPECT_LT(MsSince(start), 1000);
  EXPECT_TRUE(t->Terminated());
  EXPECT_FALSE(t->Finished());

  // From another thread it waits for the end.
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    t->stop = true;
  });
  std::thread waiter([&] { t->TerminateAndWait(); });
  waiter.join();
  EXPECT_TRUE(t->Finished());
  other.join();
  t.reset();
}

TEST(TExThreadTest, WaitForTimesOutWithStillActive) {
  RefPtr<Worker> t = NewThread<Worker>();
  const auto start = Clock::now();
  EXPECT_EQ(t->WaitFor(50), TExThread::kStillActive);
  EXPECT_GE(MsSince(start), 45);
  uint32_t off_main = 0;
  std::thread([&] { off_main = t->WaitFor(20); }).join();
  EXPECT_EQ(off_main, TExThread::kStillActive);
  t.reset();
}

// A worker that synchronises with the main thread while the main thread waits
// for it must not dead-lock.
TEST(TExThreadTest, MainThreadWaitsServiceSynchronizedCalls) {
  std::vector<std::string> lines;
  std::mutex lines_mu;
  SetDebugOutputObserver([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(lines_mu);
    lines.emplace_back(line);
  });
  std::atomic<bool> ran_on_main{false};
  RefPtr<TExThread> t = NewThread<TExThread>(true, "Syncer");
  t->SetOnExecute([&](TExThread* self) {
    TExThread::SetWarnOnSynchronize(true);
    self->Synchronize([&] { ran_on_main = IsMainThread(); });
  });
  t->Start();
  t->WaitFor();
  EXPECT_TRUE(ran_on_main);
  SetDebugOutputObserver(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "----------> Consider queue instead of synchronize in this thread Syncer");
  t.reset();

  Event done;
  RefPtr<TExThread> u = NewThread<TExThread>(true);
  std::atomic<bool> synced{false};
  u->SetOnExecute([&](TExThread* self) {
    self->Synchronize([&] { synced = true; });
    done.SetEvent();
  });
  u->Start();
  EXPECT_EQ(TExThread::WaitForSimpleEvent(done), kSignaled);
  EXPECT_TRUE(synced);
  u.reset();
}

TEST(TExThreadTest, TasksOfMainManagedAndOtherThreads) {
  TExThread::BeginTask("main work");
  EXPECT_EQ(TExThread::MainTask(), "main work");
  std::thread([] {
    TExThread::BeginTask("ignored");
    TExThread::EndTask();
  }).join();
  EXPECT_EQ(TExThread::MainTask(), "main work");
  TExThread::EndTask();
  EXPECT_EQ(TExThread::MainTask(), "");

  RefPtr<Worker> t = NewThread<Worker>();
  ASSERT_TRUE(PumpUntil([&] { return t->running.load(); }));
  EXPECT_EQ(t->CurrentTask(), "working");
  std::thread([&] { TExThread::EndTask(t.get()); }).join();
  EXPECT_EQ(t->CurrentTask(), "");
  t.reset();
}

TEST(TExThreadTest, FreeOnTerminateReleasesItselfAtTheEnd) {
  std::atomic<int> destroyed{0};
  Worker* t = new Worker(false, "", &destroyed);
  t->SetFreeOnTerminate(true);
  t->AfterConstruction();
  ASSERT_TRUE(PumpUntil([&] { return t->running.load(); }));
  const uint32_t id = t->ThreadID();
  t->stop = true;
  EXPECT_TRUE(PumpUntil([&] { return destroyed.load() == 1; }));
  EXPECT_FALSE(TExThread::ThreadExists(id));
}

TEST(TExThreadTest, KillForgetsTheThread) {
  std::atomic<int> destroyed{0};
  Worker* t = new Worker(false, "", &destroyed);
  t->SetFreeOnTerminate(true);
  t->AfterConstruction();
  ASSERT_TRUE(PumpUntil([&] { return t->running.load(); }));
  const uint32_t id = t->ThreadID();
  t->AddRef();  // keep it observable
  EXPECT_TRUE(t->Kill());
  EXPECT_EQ(t->ThreadID(), 0u);
  EXPECT_FALSE(TExThread::ThreadExists(id));
  // A killed thread has no id: a second Kill changes nothing.
  EXPECT_FALSE(t->Kill());
  EXPECT_EQ(t->ThreadID(), 0u);
  // Where the system could not suspend it, it runs on and releases its own
  // reference when it ends; where it was suspended, Kill released it.
  t->stop = true;
  t->ReleaseRef();
  EXPECT_TRUE(PumpUntil([&] { return destroyed.load() == 1; }));
}

TEST(TExThreadTest, ReleasingItselfFromInsideItsWork) {
  std::atomic<int> destroyed{0};
  std::atomic<bool> after_release{false};
  Worker* t = new Worker(true, "", &destroyed);
  t->SetOnExecute([&](TExThread* self) {
    self->ReleaseRef();  // the object must survive until the work returns
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after_release = self->ThreadName() == "Worker";
  });
  t->AfterConstruction();
  t->Start();
  EXPECT_TRUE(PumpUntil([&] { return destroyed.load() == 1; }));
  EXPECT_TRUE(after_release);
}

TEST(TObjMethodSynchronizerTest, DeliversOnlyWhileTheOwnerHoldsIt) {
  std::atomic<int> calls{0};
  RefPtr<IObjAsyncMethod> owner_ref(new TObjMethodSynchronizer([&] { ++calls; }, 1));
  RefPtr<IObjAsyncMethod> sync = owner_ref;  // a second holder: the caller
  owner_ref.reset();
  // On the main thread it runs at once.
  sync->Synchronize(true);
  EXPECT_EQ(calls, 1);

  // Queued from a worker while the owner holds it: runs when serviced.
  std::thread([&] { sync->Synchronize(false); }).join();
  EXPECT_EQ(sync->Pending(), 1);
  EXPECT_TRUE(CheckSynchronize(0));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(sync->Pending(), 0);

  // Queued, then the owner lets go before the main thread gets to it.
  IObjAsyncMethod* raw = sync.get();
  std::thread([raw] { raw->Synchronize(false); }).join();
  sync.reset();  // only the delivery in flight holds it now
  EXPECT_TRUE(CheckSynchronize(0));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vt
