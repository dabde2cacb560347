// SpareSlot<T>: one object kept between uses, so that a conversion reuses the
// buffers the previous one grew instead of allocating them again. Any thread
// may take it; when two want it at once, the second makes its own.
//
// Thread safety: Take and Give may be called on any thread at any time.
#ifndef VT_PACKETS_SPARE_SLOT_H_
#define VT_PACKETS_SPARE_SLOT_H_

#include <atomic>
#include <memory>

namespace vt {

template <class T>
class SpareSlot {
 public:
  constexpr SpareSlot() = default;
  SpareSlot(const SpareSlot&) = delete;
  SpareSlot& operator=(const SpareSlot&) = delete;
  ~SpareSlot() { delete slot_.exchange(nullptr); }

  // The kept object, or null when there is none.
  std::unique_ptr<T> Take() noexcept {
    return std::unique_ptr<T>(slot_.exchange(nullptr, std::memory_order_acquire));
  }
  // Keeps `object` for the next Take; freed when one is kept already.
  void Give(std::unique_ptr<T> object) noexcept {
    T* expected = nullptr;
    if (slot_.compare_exchange_strong(expected, object.get(), std::memory_order_release))
      object.release();
  }

 private:
  std::atomic<T*> slot_{nullptr};
};

}  // namespace vt

#endif  // VT_PACKETS_SPARE_SLOT_H_
