// A peer's half key as arbitrary bytes: LoadFromStream must neither crash,
// hang nor allocate beyond its bound, and a number it accepts must go through
// the key derivation and back out through SaveToStream unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "transport/diffie_hellman.h"
#include "transport/large_number.h"

namespace {

// Hands out the input in pieces whose size the input's first byte chooses,
// as a socket would.
class PieceStream : public vt::ByteStream {
 public:
  PieceStream(const uint8_t* data, size_t size, int32_t piece)
      : data_(data), size_(size), piece_(piece) {}
  int32_t Read(void* buffer, int32_t count) override {
    if (count < 0) std::abort();
    size_t n = std::min({static_cast<size_t>(count), size_ - pos_, static_cast<size_t>(piece_)});
    std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    return static_cast<int32_t>(n);
  }
  int32_t Write(const void* buffer, int32_t count) override {
    written_.append(static_cast<const char*>(buffer), static_cast<size_t>(count));
    return count;
  }
  size_t position() const { return pos_; }
  const std::string& written() const { return written_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  int32_t piece_;
  std::string written_;
};

const vt::TDiffieHelmanKeyMaker& Maker() {
  static uint32_t next = 0x2468ACE1;
  static vt::TDiffieHelmanKeyMaker maker([] { return next = next * 1103515245u + 12345u; });
  return maker;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int32_t piece = data[0] % 16 + 1;
  PieceStream in(data + 1, size - 1, piece);
  vt::TLargeNumber number;
  bool ok = number.LoadFromStream(in);
  const auto& limbs = number.Number().Limbs();
  if (limbs.size() > static_cast<size_t>(vt::TLargeNumber::kMaxLimbCount)) std::abort();
  if (!ok) {
    if (!limbs.empty()) std::abort();
    return 0;
  }
  // What was accepted is written back byte for byte.
  PieceStream out(nullptr, 0, 1);
  number.SaveToStream(out);
  if (out.written().size() != in.position() ||
      std::memcmp(out.written().data(), data + 1, in.position()) != 0) {
    std::abort();
  }
  std::string key = Maker().GetFullKey(number);
  // The secret is below the 33-limb modulus.
  if (key.size() > 132 || key.size() % 4 != 0) std::abort();
  if (!key.empty() && key[key.size() - 1] == 0 && key[key.size() - 2] == 0 &&
      key[key.size() - 3] == 0 && key[key.size() - 4] == 0) {
    std::abort();  // not normalized
  }
  return 0;
}
