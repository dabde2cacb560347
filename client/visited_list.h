// A list of items owned elsewhere (raw pointers) that is walked without its
// lock held: ForEach copies the items and calls the function for each one
// still listed, so the function may send requests, wait, or add and remove
// items. An item's owner removes it before the item goes; Remove waits
// while another thread walks the list, so no walk reaches a freed item (a
// walk on the removing thread itself is not waited for).
//
// Thread-safety: every method from any thread. The list's mutex is held
// only to copy or change the list, never while the function runs.
#ifndef VT_CLIENT_VISITED_LIST_H_
#define VT_CLIENT_VISITED_LIST_H_

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/mutex.h"
#include "platform/scope_exit.h"
#include "platform/thread.h"

namespace vt {

template <class T>
class VisitedList {
 public:
  void Add(T* item) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(item);
  }

  void Remove(T* item) {
    const uint32_t self = CurrentThreadId();
    std::unique_lock<std::mutex> lock(mu_);
    std::erase(items_, item);
    idle_.wait(lock, [&] {
      return std::all_of(walkers_.begin(), walkers_.end(), [&](uint32_t t) { return t == self; });
    });
  }

  size_t Size() {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

  // Calls fn(item) for each item listed now and still listed when its turn
  // comes. fn may throw: the walk ends and the exception passes on.
  template <class Fn>
  void ForEach(Fn&& fn) {
    std::vector<T*> items;
    {
      std::lock_guard<std::mutex> lock(mu_);
      items = items_;
      walkers_.push_back(CurrentThreadId());
    }
    ScopeExit leave([this] {
      std::lock_guard<std::mutex> lock(mu_);
      walkers_.erase(std::find(walkers_.begin(), walkers_.end(), CurrentThreadId()));
      idle_.notify_all();
    });
    for (T* item : items) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (std::find(items_.begin(), items_.end(), item) == items_.end()) continue;
      }
      fn(item);
    }
  }

 private:
  Mutex mu_;
  std::condition_variable idle_;
  std::vector<T*> items_;
  std::vector<uint32_t> walkers_;
};

}  // namespace vt

#endif  // VT_CLIENT_VISITED_LIST_H_
