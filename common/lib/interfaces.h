// Reference-counted interfaces: the object model every shared object of the
// framework follows. An interface is an abstract class deriving from
// IInterface; an object implements one or more of them through
// InterfacedObject, whose count is intrusive so that rules elsewhere can read
// it (an event is "in use" while its count is above the timer's own holds).
// RefPtr<I> is the owning reference; a new object starts at 0 and the first
// RefPtr takes it to 1. Interface queries are dynamic_cast (Supports).
//
// Thread-safety: counting is atomic; RefPtr itself is a plain value (one
// RefPtr object must not be written by one thread while another reads it).
#ifndef VT_COMMON_LIB_INTERFACES_H_
#define VT_COMMON_LIB_INTERFACES_H_

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace vt {

class IInterface {
 public:
  // Both return the count after the change.
  virtual int32_t AddRef() noexcept = 0;
  virtual int32_t Release() noexcept = 0;

 protected:
  ~IInterface() = default;
};

template <class T>
class RefPtr {
 public:
  RefPtr() noexcept = default;
  RefPtr(std::nullptr_t) noexcept {}
  explicit RefPtr(T* p) noexcept : p_(p) {
    if (p_) p_->AddRef();
  }
  RefPtr(const RefPtr& other) noexcept : RefPtr(other.p_) {}
  RefPtr(RefPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  RefPtr(const RefPtr<U>& other) noexcept : RefPtr(static_cast<T*>(other.get())) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  RefPtr(RefPtr<U>&& other) noexcept : p_(other.Detach()) {}
  ~RefPtr() {
    if (p_) p_->Release();
  }

  RefPtr& operator=(const RefPtr& other) noexcept {
    RefPtr(other).swap(*this);
    return *this;
  }
  RefPtr& operator=(RefPtr&& other) noexcept {
    RefPtr(std::move(other)).swap(*this);
    return *this;
  }
  RefPtr& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  // Takes over a reference the caller already holds.
  static RefPtr Adopt(T* p) noexcept {
    RefPtr r;
    r.p_ = p;
    return r;
  }
  // Gives up the reference without releasing it.
  T* Detach() noexcept { return std::exchange(p_, nullptr); }

  void reset() noexcept { RefPtr().swap(*this); }
  void swap(RefPtr& other) noexcept { std::swap(p_, other.p_); }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  friend bool operator==(const RefPtr& a, const RefPtr& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const RefPtr& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

// The interface query: the object behind `p` as I, or empty.
template <class I, class T>
RefPtr<I> Supports(T* p) {
  return RefPtr<I>(dynamic_cast<I*>(p));
}
template <class I, class T>
RefPtr<I> Supports(const RefPtr<T>& p) {
  return Supports<I>(p.get());
}

// Implements IInterface for the interfaces Intfs. The object is destroyed by
// the Release that takes the count to 0.
template <class... Intfs>
class InterfacedObject : public Intfs... {
 public:
  InterfacedObject() = default;
  InterfacedObject(const InterfacedObject&) = delete;
  InterfacedObject& operator=(const InterfacedObject&) = delete;
  virtual ~InterfacedObject() = default;

  int32_t AddRef() noexcept override {
    return ref_count_.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  int32_t Release() noexcept override {
    const int32_t n = ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete this;
    return n;
  }
  int32_t RefCount() const noexcept { return ref_count_.load(std::memory_order_acquire); }

  // Takes a reference only while the object is not already on its way out
  // (count above 0); for links that do not own the object.
  bool TryAddRef() noexcept {
    int32_t n = ref_count_.load(std::memory_order_relaxed);
    while (n > 0) {
      if (ref_count_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }

 protected:
  std::atomic<int32_t> ref_count_{0};
};

}  // namespace vt

#endif  // VT_COMMON_LIB_INTERFACES_H_
