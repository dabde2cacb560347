// TVariantArray: the growable array of values that is a packet's storage.
// Most packets are properties holding a single value, so one value lives
// inside the array itself and only longer lists take a block (from the
// per-thread small-block cache when small). Vector-like interface.
//
// Thread safety: a value type; one instance is used by one thread at a time.
#ifndef VT_PACKETS_VARIANT_ARRAY_H_
#define VT_PACKETS_VARIANT_ARRAY_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <stdexcept>
#include <utility>

#include "common/lib/variant.h"
#include "platform/error.h"

namespace vt {

class TVariantArray {
 public:
  using value_type = Variant;
  using size_type = size_t;
  using iterator = Variant*;
  using const_iterator = const Variant*;
  using reference = Variant&;
  using const_reference = const Variant&;

  TVariantArray() noexcept = default;
  explicit TVariantArray(size_t n) {
    reserve(n);
    for (size_t i = 0; i < n; ++i) new (data_ + i) Variant();
    size_ = n;
  }
  TVariantArray(std::initializer_list<Variant> items) : TVariantArray(items.begin(), items.end()) {}
  template <class It, class = typename std::iterator_traits<It>::iterator_category>
  TVariantArray(It first, It last) {
    reserve(static_cast<size_t>(std::distance(first, last)));
    for (; first != last; ++first) new (data_ + size_++) Variant(*first);
  }
  TVariantArray(const TVariantArray& o) : TVariantArray(o.begin(), o.end()) {}
  TVariantArray(TVariantArray&& o) noexcept { StealFrom(o); }
  TVariantArray& operator=(const TVariantArray& o) {
    if (this != &o) {
      TVariantArray copy(o);
      swap(copy);
    }
    return *this;
  }
  TVariantArray& operator=(TVariantArray&& o) noexcept {
    if (this != &o) {
      Destroy();
      StealFrom(o);
    }
    return *this;
  }
  ~TVariantArray() {
    if (size_) clear();
    FreeBlock();
  }

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  size_t capacity() const noexcept { return cap_; }
  Variant* data() noexcept { return data_; }
  const Variant* data() const noexcept { return data_; }
  Variant* begin() noexcept { return data_; }
  Variant* end() noexcept { return data_ + size_; }
  const Variant* begin() const noexcept { return data_; }
  const Variant* end() const noexcept { return data_ + size_; }
  Variant& operator[](size_t i) noexcept { return data_[i]; }
  const Variant& operator[](size_t i) const noexcept { return data_[i]; }
  Variant& front() noexcept { return data_[0]; }
  Variant& back() noexcept { return data_[size_ - 1]; }
  const Variant& back() const noexcept { return data_[size_ - 1]; }

  void reserve(size_t n) {
    if (n > cap_) {
      if (n == 1 && cap_ == 0) {
        data_ = InlineSlot();
        cap_ = 1;
        return;
      }
      Grow(n);
    }
  }
  void clear() noexcept {
    for (size_t i = 0; i < size_; ++i) data_[i].~Variant();
    size_ = 0;
  }
  void push_back(const Variant& v) { emplace_back(v); }
  void push_back(Variant&& v) { emplace_back(std::move(v)); }
  template <class... Args>
  Variant& emplace_back(Args&&... args) {
    if (size_ == cap_) {
      // The argument may live in this array: build it before moving.
      Variant tmp(std::forward<Args>(args)...);
      Grow(cap_ == 0 ? 1 : cap_ < 4 ? 4 : cap_ * 2);
      return *new (data_ + size_++) Variant(std::move(tmp));
    }
    return *new (data_ + size_++) Variant(std::forward<Args>(args)...);
  }
  void pop_back() noexcept { data_[--size_].~Variant(); }
  void resize(size_t n) {
    if (n < size_) {
      for (size_t i = n; i < size_; ++i) data_[i].~Variant();
      size_ = n;
      return;
    }
    reserve(n);
    for (size_t i = size_; i < n; ++i) new (data_ + i) Variant();
    size_ = n;
  }
  // Inserts copies of [first, last) before pos.
  template <class It>
  Variant* insert(const Variant* pos, It first, It last) {
    const size_t at = static_cast<size_t>(pos - data_);
    TVariantArray items(first, last);  // the source may be this array
    const size_t n = items.size();
    if (n == 0) return data_ + at;  // data_ may be null: memcpy must not see it
    reserve(size_ + n);
    // Values are moved as plain bytes: a Variant never points into itself.
    std::memmove(static_cast<void*>(data_ + at + n), static_cast<const void*>(data_ + at),
                 (size_ - at) * sizeof(Variant));
    std::memcpy(static_cast<void*>(data_ + at), static_cast<const void*>(items.data_),
                n * sizeof(Variant));
    items.size_ = 0;  // ownership moved
    size_ += n;
    return data_ + at;
  }
  Variant* erase(const Variant* first, const Variant* last) {
    const size_t a = static_cast<size_t>(first - data_), b = static_cast<size_t>(last - data_);
    if (a >= b) return data_ + a;
    for (size_t i = a; i < b; ++i) data_[i].~Variant();
    std::memmove(static_cast<void*>(data_ + a), static_cast<const void*>(data_ + b),
                 (size_ - b) * sizeof(Variant));
    size_ -= b - a;
    return data_ + a;
  }
  Variant* erase(const Variant* pos) { return erase(pos, pos + 1); }

  // For owners that release the values themselves, each left Empty or of a
  // kind without a destructor: drops them without a second pass and frees
  // the block.
  void ForgetReleased() noexcept {
    size_ = 0;
    FreeBlock();
    data_ = nullptr;
    cap_ = 0;
  }

  void swap(TVariantArray& o) noexcept {
    TVariantArray tmp(std::move(o));
    o = std::move(*this);
    *this = std::move(tmp);
  }

 private:
  bool IsInline() const noexcept { return data_ == InlineSlot(); }
  Variant* InlineSlot() noexcept { return reinterpret_cast<Variant*>(inline_); }
  const Variant* InlineSlot() const noexcept { return reinterpret_cast<const Variant*>(inline_); }

  void Grow(size_t n) {
    if (n > (SIZE_MAX / sizeof(Variant)) || n > UINT32_MAX)
      throw LengthError("TVariantArray too long");
    if (n <= 1 && cap_ == 0) {
      data_ = InlineSlot();
      cap_ = 1;
      return;
    }
    auto* block = static_cast<Variant*>(variant_detail::SmallAlloc(n * sizeof(Variant)));
    if (size_)
      std::memcpy(static_cast<void*>(block), static_cast<const void*>(data_),
                  size_ * sizeof(Variant));
    FreeBlock();
    data_ = block;
    cap_ = static_cast<uint32_t>(n);
  }
  void FreeBlock() noexcept {
    if (data_ && !IsInline()) variant_detail::SmallFree(data_, cap_ * sizeof(Variant));
  }
  void Destroy() noexcept {
    clear();
    FreeBlock();
    data_ = nullptr;
    cap_ = 0;
  }
  void StealFrom(TVariantArray& o) noexcept {
    if (o.IsInline()) {
      data_ = InlineSlot();
      cap_ = 1;
      size_ = o.size_;
      if (o.size_)
        std::memcpy(static_cast<void*>(inline_), static_cast<const void*>(o.inline_),
                    sizeof(Variant));
    } else {
      data_ = o.data_;
      cap_ = o.cap_;
      size_ = o.size_;
    }
    o.data_ = nullptr;
    o.cap_ = 0;
    o.size_ = 0;
  }

  Variant* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t cap_ = 0;
  alignas(Variant) unsigned char inline_[sizeof(Variant)];
};

}  // namespace vt

#endif  // VT_PACKETS_VARIANT_ARRAY_H_
