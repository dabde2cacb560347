// Calls handed to the main thread when the main thread does not come by:
// the waits give up (a runtime shutting down on another thread, or the
// caller's own flag), and what gave up never runs later.
#include "common/lib/main_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/thread.h"

namespace vt {
namespace {

bool WaitPending(size_t n) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (PendingMainThreadCalls() != n) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(MainThreadCalls, WaitsThatGiveUpNeverRunTheirCall) {
  ASSERT_TRUE(IsMainThread());
  while (CheckSynchronize(0)) {
  }
  std::atomic<int> ran{0};
  auto call = [&ran](const std::atomic<bool>* cancel) {
    return std::async(std::launch::async,
                      [&ran, cancel] { return TrySynchronizeMain([&ran] { ++ran; }, cancel); });
  };

  // Abandoned by a shutdown: the waiting one returns, later ones at once.
  std::future<bool> waiting = call(nullptr);
  ASSERT_TRUE(WaitPending(1));
  AbandonMainThreadWaits(true);
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(call(nullptr).get());
  AbandonMainThreadWaits(false);
  CheckSynchronize(0);
  EXPECT_EQ(ran.load(), 0);

  // The caller's own flag ends its wait alone.
  std::atomic<bool> cancel{false};
  std::future<bool> cancelled = call(&cancel);
  ASSERT_TRUE(WaitPending(1));
  cancel = true;
  EXPECT_FALSE(cancelled.get());
  CheckSynchronize(0);
  EXPECT_EQ(ran.load(), 0);

  // Serviced, a call runs and its caller hears so.
  std::future<bool> served = call(nullptr);
  ASSERT_TRUE(WaitPending(1));
  EXPECT_TRUE(CheckSynchronize(0));
  EXPECT_TRUE(served.get());
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace vt
