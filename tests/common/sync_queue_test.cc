/*
 * Exercises TQuickSynQueue<int>, a bounded queue that producer threads fill and one consumer
 * thread drains, through PushAndSignal, PopAndWait, Count, Close and Terminate. The first
 * PopAndWait call marks its thread as the consumer. Later pushes from that thread join the batch
 * it is taking instead of waiting for room. Pushes from other threads go to a push list bounded by
 * the constructor's size. A producer that finds the list full waits, is refused after Close, or
 * fails once a minute of ticks passes or the handler set with SetOnQueueTimeOut declines. A last
 * test checks TSimpleList's capacity rules.
 */
#include "common/lib/sync_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/lib/ticks.h"
#include "platform/scope_exit.h"

namespace vt {
namespace {

// A tick count that runs a thousand times faster than the clock: a minute of
// ticks passes in 60 ms.
uint32_t FastTicks() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  // The int64 product is cut to 32 bits, so this tick count wraps about every 71.6 minutes of real
  // time (2^32 / 1000 ms).
  return static_cast<uint32_t>(ms * 1000);
}

using IntQueue = TQuickSynQueue<int>;

// Pops until the queue gives nothing within a short wait.
std::vector<int> PopAll(IntQueue& q) {
  std::vector<int> out;
  int v;
  while (q.PopAndWait(v, 20)) out.push_back(v);
  return out;
}

TEST(SyncQueueTest, EachProducersItemsArriveInTheirOrder) {
  IntQueue q(nullptr, "q", 64);  // small, so producers also wait for places
  constexpr int kProducers = 4, kItems = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kItems; ++i) ASSERT_TRUE(q.PushAndSignal(p * kItems + i));
    });
  std::vector<int> last(kProducers, -1);
  int taken = 0, v;
  while (taken < kProducers * kItems) {
    // The 5 s wait is only a ceiling, so a lost item fails the test instead of hanging it.
    ASSERT_TRUE(q.PopAndWait(v, 5000));
    const int p = v / kItems, i = v % kItems;
    // Only the order within each producer is checked; items from different producers may
    // interleave freely.
    ASSERT_EQ(i, last[p] + 1) << "producer " << p;
    last[p] = i;
    ++taken;
  }
  // Joining comes after every item is taken, because producers blocked on the 64 places can only
  // finish once the consumer drains them.
  for (auto& t : producers) t.join();
  // A zero wait returns at once on an empty queue.
  EXPECT_FALSE(q.PopAndWait(v, 0));
  EXPECT_EQ(q.Count(), 0);
}

TEST(SyncQueueTest, ConsumerPushKeepsTheOrderWithWhatWaits) {
  IntQueue q(nullptr, "q", 8);
  int v;
  EXPECT_FALSE(q.PopAndWait(v, 0));  // the consumer is this thread from now on
  std::thread([&] {
    q.PushAndSignal(1);
    q.PushAndSignal(2);
  }).join();
  // The pop takes 1, and 2 stays in the batch the consumer is working through.
  ASSERT_TRUE(q.PopAndWait(v, 0));
  EXPECT_EQ(v, 1);
  // Nothing waits in the push list: 3 joins the batch under way, behind 2.
  EXPECT_TRUE(q.PushAndSignal(3));
  // Count reports only the push list, so 0 shows that 3 went into the batch.
  EXPECT_EQ(q.Count(), 0);
  std::thread([&] { q.PushAndSignal(4); }).join();
  // 4 waits in the push list: 5 goes behind it.
  EXPECT_TRUE(q.PushAndSignal(5));
  // Both 4 and 5 now sit in the push list.
  EXPECT_EQ(q.Count(), 2);
  // The batch drains before the push list, giving 2, 3, 4, 5.
  EXPECT_EQ(PopAll(q), (std::vector<int>{2, 3, 4, 5}));
}

TEST(SyncQueueTest, PopWaitsForAPushAndGivesUpAfterItsTime) {
  IntQueue q(nullptr, "q", 8);
  int v;
  EXPECT_FALSE(q.PopAndWait(v, 30));
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    q.PushAndSignal(7);
  });
  // Returns as soon as the push arrives about 50 ms later, not after the full wait.
  EXPECT_TRUE(q.PopAndWait(v, 10000));
  EXPECT_EQ(v, 7);
  producer.join();
}

TEST(SyncQueueTest, AProducerWaitsForAPlaceAndGetsOneWhenTheConsumerTakes) {
  IntQueue q(nullptr, "q", 2);
  // This thread has not popped yet, so these are ordinary producer pushes that fill both places.
  q.PushAndSignal(1);
  q.PushAndSignal(2);
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    EXPECT_TRUE(q.PushAndSignal(3));
    pushed = true;
  });
  // Gives the producer time to reach its wait before the check below.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(pushed.load());  // the push list is full
  // Taking 1 and 2 frees places, so 3 gets in within PopAll's 20 ms window.
  EXPECT_EQ(PopAll(q), (std::vector<int>{1, 2, 3}));
  producer.join();
  EXPECT_TRUE(pushed.load());
}

TEST(SyncQueueTest, AFullQueueFailsAProducerAfterAMinuteOfTicks) {
  const TickSource previous = SetTickSource(&FastTicks);
  // ScopeExit restores the real tick source even if an assertion leaves the test early.
  ScopeExit restore([previous] { SetTickSource(previous); });
  IntQueue q(nullptr, "Jobs", 3);
  for (int i = 0; i < 3; ++i) q.PushAndSignal(i);
  std::string error;
  std::thread([&] {
    try {
      // With FastTicks, the minute-long wait for a place passes in about 60 ms of real time.
      q.PushAndSignal(99);
    } catch (const Exception& e) {
      error = e.what();
    }
  }).join();
  EXPECT_EQ(error, "(Possible deadlock)- Queue ``(Jobs)`` wait time exceeded (Max Size:3/3)");
  // The failed push added nothing.
  EXPECT_EQ(q.Count(), 3);
}

TEST(SyncQueueTest, ALimitedWaitAsksTheHandlerWhetherToGoOn) {
  // The fourth argument gives a limited wait after which the handler set below decides whether to
  // go on.
  IntQueue q(nullptr, "q", 1, 20);
  q.PushAndSignal(1);
  std::atomic<int> asked{0};
  q.SetOnQueueTimeOut([&](IntQueue& queue, const int& item) {
    EXPECT_EQ(&queue, &q);
    EXPECT_EQ(item, 2);
    // True on the first two calls (1 and 2), false on the third, so the push gives up after three
    // waits.
    return ++asked < 3;
  });
  bool result = true;
  std::thread([&] { result = q.PushAndSignal(2); }).join();
  // A declined push returns false instead of throwing.
  EXPECT_FALSE(result);
  EXPECT_EQ(asked.load(), 3);
  EXPECT_EQ(PopAll(q), std::vector<int>{1});
}

TEST(SyncQueueTest, TheConsumerCannotWaitForAPlaceItself) {
  IntQueue q(nullptr, "Loop", 2);
  int v;
  // Makes this thread the consumer.
  q.PopAndWait(v, 0);
  std::thread([&] {
    q.PushAndSignal(1);
    q.PushAndSignal(2);
  }).join();
  try {
    // The consumer cannot wait for a place it would have to free itself, so a full push list makes
    // its push throw at once.
    q.PushAndSignal(3);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Loop: Bubbling queue full 2");
  }
  // The rejected 3 was not queued.
  EXPECT_EQ(PopAll(q), (std::vector<int>{1, 2}));
}

TEST(SyncQueueTest, CloseRefusesPushesAndReleasesWaitingProducers) {
  IntQueue q(nullptr, "q", 1);
  q.PushAndSignal(1);
  bool result = true;
  std::thread producer([&] { result = q.PushAndSignal(2); });
  // Lets the producer start waiting on the one full place before Close.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Close wakes the waiting producer, whose push then returns false.
  q.Close();
  producer.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(q.PushAndSignal(3));
  // What was queued before can still be taken.
  EXPECT_EQ(PopAll(q), std::vector<int>{1});
}

TEST(SyncQueueTest, TerminateHandsEveryItemLeftToTheCleanupOnce) {
  IntQueue q(nullptr, "q", 8);
  int v;
  q.PopAndWait(v, 0);
  std::thread([&] {
    for (int i = 1; i <= 3; ++i) q.PushAndSignal(i);
  }).join();
  ASSERT_TRUE(q.PopAndWait(v, 0));  // 1 taken, 2 and 3 left in the pop list
  std::thread([&] { q.PushAndSignal(4); }).join();
  std::vector<int> cleaned;
  q.Terminate([&](int& item) { cleaned.push_back(item); });
  // The cleanup sees the batch's leftovers first, then the push list, each item once and in order.
  EXPECT_EQ(cleaned, (std::vector<int>{2, 3, 4}));
  EXPECT_FALSE(q.PopAndWait(v, 0));
  EXPECT_FALSE(q.PushAndSignal(5));
  // A second Terminate throws AssertionFailed, even with a null cleanup.
  EXPECT_THROW(q.Terminate(nullptr), AssertionFailed);
}

TEST(SimpleListTest, GrowsByDoublingAndShrinksNoFurtherThanItsCount) {
  TSimpleList<int> list(0);
  for (int i = 0; i < 5; ++i) list.Add(i);
  // Five adds from capacity 0 end at 8.
  EXPECT_EQ(list.Capacity(), 8);
  list.SetCapacity(2);
  // Asking for less than the count leaves the capacity at the count, 5, and keeps the items.
  EXPECT_EQ(list.Capacity(), 5);
  EXPECT_EQ(list[4], 4);
}

}  // namespace
}  // namespace vt
