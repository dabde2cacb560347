// HAVAL, version 1: the hash that keys the triple-DES (192 bits, 4 passes) and
// AES (256 bits, 5 passes) connection ciphers. All 15 variants are here so
// that the tailoring and the pass tables are checked as a whole.
#ifndef VT_TRANSPORT_HAVAL_H_
#define VT_TRANSPORT_HAVAL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vt {

// Thread-compatible.
class Haval {
 public:
  // `passes` 3, 4 or 5; `bits` 128, 160, 192, 224 or 256. Raises
  // std::invalid_argument otherwise.
  Haval(int passes, int bits);
  ~Haval();

  void Update(const void* data, size_t length);
  // The digest (bits/8 raw bytes); the object starts over afterwards.
  std::string Finish();

  static std::string Digest(int passes, int bits, std::string_view data);

 private:
  void Reset();
  void Compress(const uint8_t* block);

  int passes_;
  int bits_;
  uint32_t state_[8];
  uint8_t buffer_[128];
  size_t buffered_ = 0;
  uint64_t total_bytes_ = 0;
};

}  // namespace vt

#endif  // VT_TRANSPORT_HAVAL_H_
