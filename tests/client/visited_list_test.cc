#include "client/visited_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vt::testing {
namespace {

using namespace std::chrono_literals;

struct Item {
  std::string name;
};

// Records events from several threads in the order they happen.
class Journal {
 public:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    text_ += what + " ";
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(VisitedList, RemovalSkipsItemsNotYetCalledAndAWalkMayRemoveWhatItCalls) {
  VisitedList<Item> list;
  Item a{"a"}, b{"b"}, c{"c"};
  list.Add(&a);
  list.Add(&b);
  list.Add(&c);
  std::vector<std::string> called;
  list.ForEach([&](Item* item) {
    called.push_back(item->name);
    // Removing the item being called, and one still ahead, on the walking
    // thread itself: neither waits.
    if (item == &a) {
      list.Remove(&a);
      list.Remove(&b);
    }
    // A nested walk sees what is listed now.
    if (item == &c) list.ForEach([&](Item* inner) { called.push_back("in:" + inner->name); });
  });
  EXPECT_EQ(called, (std::vector<std::string>{"a", "c", "in:c"}));
  EXPECT_EQ(list.Size(), 1u);
}

// A walker stays inside the call on `busy` until released.
struct BlockedWalk {
  VisitedList<Item>& list;
  Item* busy;
  Journal& journal;
  std::promise<void> inside;
  std::promise<void> release;
  std::thread walker;

  BlockedWalk(VisitedList<Item>& l, Item* b, Journal& j) : list(l), busy(b), journal(j) {
    std::shared_future<void> go = release.get_future().share();
    walker = std::thread([this, go] {
      list.ForEach([&](Item* item) {
        if (item != busy) return;
        inside.set_value();
        go.wait();
        journal.Add("left:" + item->name);
      });
    });
    inside.get_future().wait();
  }
  void Release() {
    release.set_value();
    walker.join();
  }
};

TEST(VisitedList, RemovalWaitsOnlyForACallOnTheSameItem) {
  VisitedList<Item> list;
  Item a{"a"}, b{"b"};
  list.Add(&a);
  list.Add(&b);
  Journal journal;
  BlockedWalk walk(list, &a, journal);

  // Another item goes at once although the walk is still inside its call
  // on `a` (it used to wait for the whole walk, a request's time-out).
  std::future<void> other = std::async(std::launch::async, [&] {
    list.Remove(&b);
    journal.Add("removed:b");
  });
  const bool other_done = other.wait_for(30s) == std::future_status::ready;

  // The item being called does not go before its call ends.
  std::future<void> same = std::async(std::launch::async, [&] {
    list.Remove(&a);
    journal.Add("removed:a");
  });
  // Give a wrong removal every chance to finish first.
  EXPECT_EQ(same.wait_for(100ms), std::future_status::timeout);
  walk.Release();
  same.get();
  if (!other_done) other.get();
  EXPECT_TRUE(other_done);
  EXPECT_EQ(journal.Text(), "removed:b left:a removed:a ");
  EXPECT_EQ(list.Size(), 0u);
}

}  // namespace
}  // namespace vt::testing
