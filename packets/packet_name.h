// PacketName: a packet's type name (UTF-8). Nearly every packet read from
// the wire is a property with a short name, so names of up to 16 bytes live
// inside the object and are copied without a library call; longer ones take
// a heap block.
//
// Thread safety: a value type; one instance is used by one thread at a time.
#ifndef VT_PACKETS_PACKET_NAME_H_
#define VT_PACKETS_PACKET_NAME_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace vt {

// Copies n bytes with fixed-size, possibly overlapping moves (no call, no
// byte loop) up to 16 bytes, with memcpy beyond: names and short text are a
// few bytes.
inline void CopySmall(void* dst_v, const void* src_v, size_t n) noexcept {
  auto* dst = static_cast<unsigned char*>(dst_v);
  const auto* src = static_cast<const unsigned char*>(src_v);
  if (n > 16) {
    std::memcpy(dst, src, n);
  } else if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else if (n > 0) {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  }
}

class PacketName {
 public:
  static constexpr size_t kInline = 16;

  PacketName() noexcept = default;
  explicit PacketName(std::string_view s) { Init(s); }
  PacketName(const PacketName& o) { Init(o.view()); }
  PacketName(PacketName&& o) noexcept : u_(o.u_), size_(o.size_) { o.size_ = 0; }
  PacketName& operator=(const PacketName& o) {
    if (this != &o) *this = o.view();
    return *this;
  }
  PacketName& operator=(PacketName&& o) noexcept {
    swap(o);
    return *this;
  }
  // `s` may point into this name.
  PacketName& operator=(std::string_view s) {
    PacketName copy(s);
    swap(copy);
    return *this;
  }
  ~PacketName() {
    if (size_ > kInline) delete[] u_.heap;
  }

  const char* data() const noexcept { return size_ > kInline ? u_.heap : u_.inl; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data(), size_}; }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  friend bool operator==(const PacketName& a, std::string_view b) noexcept { return a.view() == b; }

  void swap(PacketName& o) noexcept {
    std::swap(u_, o.u_);
    std::swap(size_, o.size_);
  }

 private:
  void Init(std::string_view s) {
    const size_t n = s.size();
    if (n <= kInline) {
      CopySmall(u_.inl, s.data(), n);
    } else {
      if (n > UINT32_MAX) throw LengthError("packet name too long");
      u_.heap = new char[n];
      std::memcpy(u_.heap, s.data(), n);
    }
    size_ = static_cast<uint32_t>(n);
  }
  union Storage {
    char inl[kInline];
    char* heap;
  } u_{};
  uint32_t size_ = 0;
};

}  // namespace vt

#endif  // VT_PACKETS_PACKET_NAME_H_
