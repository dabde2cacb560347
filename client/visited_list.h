// A list of items owned elsewhere (raw pointers) that is walked without its
// lock held: ForEach copies the items and calls the function for each one
// still listed, so the function may send requests, wait, or add and remove
// items. An item's owner removes it before the item goes; Remove waits only
// while another thread is inside a call on that very item, so no walk
// reaches a freed item and no removal waits for calls on other items (a
// call on the removing thread itself is not waited for).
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
      return std::none_of(walks_.begin(), walks_.end(),
                          [&](const Walk* w) { return w->current == item && w->thread != self; });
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
    Walk walk{CurrentThreadId(), nullptr};
    std::vector<T*> items;
    {
      std::lock_guard<std::mutex> lock(mu_);
      items = items_;
      walks_.push_back(&walk);
    }
    ScopeExit leave([&] {
      std::lock_guard<std::mutex> lock(mu_);
      std::erase(walks_, &walk);
      idle_.notify_all();
    });
    for (T* item : items) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (walk.current) {
          walk.current = nullptr;
          idle_.notify_all();
        }
        if (std::find(items_.begin(), items_.end(), item) == items_.end()) continue;
        walk.current = item;
      }
      fn(item);
    }
  }

 private:
  Mutex mu_;
  std::condition_variable idle_;
  std::vector<T*> items_;
  // One per walk in progress (walks nest on one thread): the item it is
  // calling, if any.
  struct Walk {
    uint32_t thread;
    T* current;
  };
  std::vector<Walk*> walks_;
};

}  // namespace vt

#endif  // VT_CLIENT_VISITED_LIST_H_
