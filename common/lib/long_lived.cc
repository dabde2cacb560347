#include "common/lib/long_lived.h"

#include <mutex>

namespace vt {
namespace {

// Recursive: making one object may need another one.
std::recursive_mutex g_mu;
LongLivedSlot* g_last = nullptr;  // under g_mu

}  // namespace

void* LongLivedSlot::Make(MakeFn make, FreeFn free) {
  std::lock_guard<std::recursive_mutex> lock(g_mu);
  if (void* object = object_.load()) return object;
  void* object = make();
  free_ = free;
  next_ = g_last;
  g_last = this;
  object_.store(object, std::memory_order_release);
  return object;
}

void FreeLongLivedObjects() noexcept {
  for (;;) {
    LongLivedSlot* slot;
    void* object;
    {
      std::lock_guard<std::recursive_mutex> lock(g_mu);
      slot = g_last;
      if (!slot) return;
      g_last = slot->next_;
      slot->next_ = nullptr;
      object = slot->object_.exchange(nullptr);
    }
    // Outside the lock: a destructor may ask for another object.
    if (object) slot->free_(object);
  }
}

}  // namespace vt
