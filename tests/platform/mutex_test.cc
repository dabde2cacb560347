// Objects that own a mutex come and go by the thousand (one per connection,
// request or pending reply): destroying one must give back what locking and
// contending it made, or a long-running program grows by a handle each time.
#include "platform/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>

#include "tests/platform/process_census.h"

namespace vt {
namespace {

// Locks the mutex, lets a second thread block on it, then lets it in.
template <typename M>
void ContendAndDestroy() {
  auto mu = std::make_unique<M>();
  mu->lock();
  std::thread waiter([&] {
    mu->lock();
    mu->unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  mu->unlock();
  waiter.join();
}

template <typename M>
class MutexTest : public ::testing::Test {};
using MutexTypes = ::testing::Types<Mutex, RecursiveMutex>;
TYPED_TEST_SUITE(MutexTest, MutexTypes);

TYPED_TEST(MutexTest, ContendedAndDestroyedLeavesNoHandle) {
  constexpr int kMutexes = 40;
  ContendAndDestroy<TypeParam>();  // what the first thread brings in for good
  const ProcessCensus before = TakeProcessCensus();
  for (int i = 0; i < kMutexes; ++i) ContendAndDestroy<TypeParam>();
  const ProcessCensus after = TakeProcessCensus();
  ASSERT_GE(before.handles, 0);
  // A stray handle from the system's own thread bookkeeping is not ours; one
  // per mutex would be.
  EXPECT_LT(after.handles - before.handles, kMutexes / 4)
      << "before: " << Describe(before) << "; after: " << Describe(after);
}

// A Mutex is a std::mutex: the standard condition variable waits on it.
TEST(MutexWaitTest, StandardConditionVariableWaitsOnIt) {
  Mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::thread setter([&] {
    std::lock_guard<std::mutex> lock(mu);
    ready = true;
    cv.notify_one();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return ready; });
  }
  setter.join();
  EXPECT_TRUE(ready);
}

}  // namespace
}  // namespace vt
