#include "transport/block_cipher.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/error.h"
#include "transport/crypto_library.h"

namespace vt {

namespace {

void Check(gcry_error_t err, const char* what) {
  if (err != 0) throw RuntimeError(std::string(what) + ": " + gcry_strerror(err));
}

void RequireKey(bool keyed) {
  if (!keyed) throw LogicError("cipher used before its key was set");
}

// One ECB handle of the cipher library; closing it wipes the key schedule.
class GcryptEcb {
 public:
  explicit GcryptEcb(int algorithm) {
    InitCryptoLibrary();
    Check(gcry_cipher_open(&handle_, algorithm, GCRY_CIPHER_MODE_ECB, 0), "cipher open");
  }
  ~GcryptEcb() { gcry_cipher_close(handle_); }
  GcryptEcb(const GcryptEcb&) = delete;
  GcryptEcb& operator=(const GcryptEcb&) = delete;

  void SetKey(const uint8_t* key, size_t length, bool allow_weak) {
    if (allow_weak)
      Check(gcry_cipher_ctl(handle_, GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr, 1), "allow weak key");
    gcry_error_t err = gcry_cipher_setkey(handle_, key, length);
    // With weak keys allowed the library still reports them, but keys itself.
    if (allow_weak && gcry_err_code(err) == GPG_ERR_WEAK_KEY) err = 0;
    Check(err, "cipher key");
  }
  void Encrypt(const uint8_t* in, uint8_t* out, size_t length) {
    if (in == out) {
      Check(gcry_cipher_encrypt(handle_, out, length, nullptr, 0), "encrypt");
    } else {
      Check(gcry_cipher_encrypt(handle_, out, length, in, length), "encrypt");
    }
  }
  void Decrypt(const uint8_t* in, uint8_t* out, size_t length) {
    if (in == out) {
      Check(gcry_cipher_decrypt(handle_, out, length, nullptr, 0), "decrypt");
    } else {
      Check(gcry_cipher_decrypt(handle_, out, length, in, length), "decrypt");
    }
  }

 private:
  gcry_cipher_hd_t handle_ = nullptr;
};

// The register stream: in both directions the register for byte k is the
// window s[k .. k+B-1] of a byte sequence that starts with V and grows by
// s[k+B] = s[k+B-1] ^ y_k (y_k the cipher byte). Keeping the sequence instead
// of shifting a register saves a copy per byte, and on deciphering, where
// every y_k is known beforehand, it lets the block cipher run on many
// registers in one call.

// `first_byte(reg)` returns E(reg)[0].
template <size_t B, class FirstByte>
void Cfs8EncryptSerial(const uint8_t* iv, uint8_t* data, size_t length, FirstByte&& first_byte) {
  constexpr size_t kWindow = 512;
  uint8_t s[kWindow + B];
  std::memcpy(s, iv, B);
  size_t pos = 0;
  for (size_t k = 0; k < length; ++k) {
    if (pos == kWindow) {
      std::memcpy(s, s + kWindow, B);
      pos = 0;
    }
    const uint8_t y = data[k] ^ first_byte(s + pos);
    data[k] = y;
    s[pos + B] = s[pos + B - 1] ^ y;
    ++pos;
  }
  SecureWipe(s, sizeof(s));
}

// `first_bytes(s, n, t)` sets t[k] = E(s[k .. k+B-1])[0] for k < n.
template <size_t B, size_t kChunk, class FirstBytes>
void Cfs8DecryptBatched(const uint8_t* iv, uint8_t* data, size_t length, FirstBytes&& first_bytes) {
  uint8_t s[kChunk + B];
  uint8_t t[kChunk];
  std::memcpy(s, iv, B);
  for (size_t done = 0; done < length;) {
    const size_t n = std::min(kChunk, length - done);
    uint8_t* y = data + done;
    for (size_t k = 0; k < n; ++k) s[k + B] = s[k + B - 1] ^ y[k];
    first_bytes(s, n, t);
    for (size_t k = 0; k < n; ++k) y[k] ^= t[k];
    std::memmove(s, s + n, B);
    done += n;
  }
  SecureWipe(s, sizeof(s));
  SecureWipe(t, sizeof(t));
}

// Copies the n register windows out as whole blocks, enciphers them with one
// call and keeps the first byte of each.
template <size_t B, size_t kChunk, class Cipher>
void FirstBytesViaBlocks(Cipher& cipher, const uint8_t* s, size_t n, uint8_t* t) {
  uint8_t blocks[kChunk * B];
  for (size_t k = 0; k < n; ++k) std::memcpy(blocks + k * B, s + k, B);
  cipher.EncryptBlocks(blocks, blocks, n);
  for (size_t k = 0; k < n; ++k) t[k] = blocks[k * B];
  SecureWipe(blocks, n * B);
}

uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void StoreLe32(uint32_t v, uint8_t* p) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---------------------------------------------------------------------------
// The TEA variant: 16 cycles on (X, Y), where each half-cycle adds the shifted
// mix plus (other XOR sum) plus a key word, as the peer computes it (the
// published extended TEA XORs the sum-and-key term instead).

// Runs the 16 cycles on n independent registers side by side, one cycle at a
// time over all of them, which compilers turn into vector code.
[[gnu::always_inline]] inline void TeaLanesBody(const uint32_t key[4], uint32_t* xs, uint32_t* ys,
                                                size_t n) {
  constexpr uint32_t kDelta = 0x9E3779B9;
  for (int cycle = 0; cycle < 16; ++cycle) {
    const uint32_t sum1 = static_cast<uint32_t>(cycle) * kDelta;
    const uint32_t sum2 = sum1 + kDelta;
    const uint32_t k1 = key[sum1 & 3], k2 = key[(sum2 >> 11) & 3];
    for (size_t k = 0; k < n; ++k) {
      uint32_t x = xs[k], y = ys[k];
      x += (((y << 4) ^ (y >> 5)) + (y ^ sum1)) + k1;
      y += (((x << 4) ^ (x >> 5)) + (x ^ sum2)) + k2;
      xs[k] = x;
      ys[k] = y;
    }
  }
}

void TeaLanesPlain(const uint32_t key[4], uint32_t* xs, uint32_t* ys, size_t n) {
  TeaLanesBody(key, xs, ys, n);
}

#if defined(__x86_64__) || defined(__i386__)
// Twice the lanes where the processor has 256-bit integer vectors.
[[gnu::target("avx2")]] void TeaLanesAvx2(const uint32_t key[4], uint32_t* xs, uint32_t* ys,
                                          size_t n) {
  TeaLanesBody(key, xs, ys, n);
}

void TeaLanes(const uint32_t key[4], uint32_t* xs, uint32_t* ys, size_t n) {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  if (avx2) {
    TeaLanesAvx2(key, xs, ys, n);
  } else {
    TeaLanesPlain(key, xs, ys, n);
  }
}
#else
void TeaLanes(const uint32_t key[4], uint32_t* xs, uint32_t* ys, size_t n) {
  TeaLanesPlain(key, xs, ys, n);
}
#endif

class TeaVariantCipher final : public BlockCipher {
 public:
  static constexpr size_t kBlock = 8;
  static constexpr int kCycles = 16;
  static constexpr uint32_t kDelta = 0x9E3779B9;
  static constexpr size_t kChunk = 256;

  ~TeaVariantCipher() override {
    SecureWipe(key_, sizeof(key_));
    SecureWipe(iv_, sizeof(iv_));
  }

  size_t BlockSize() const override { return kBlock; }
  size_t KeySize() const override { return 16; }

  void SetKey(const uint8_t* key, size_t length) override {
    keyed_ = false;
    if (length < KeySize()) throw InvalidArgument("TEA key needs 16 bytes");
    for (int i = 0; i < 4; ++i) key_[i] = LoadLe32(key + 4 * i);
    keyed_ = true;
    uint8_t ones[kBlock];
    std::memset(ones, 0xFF, sizeof(ones));
    EncryptBlock(ones, iv_);
  }

  void EncryptBlock(const uint8_t* in, uint8_t* out) override {
    RequireKey(keyed_);
    uint32_t x = LoadLe32(in), y = LoadLe32(in + 4);
    Cycles<kCycles>(x, y);
    StoreLe32(x, out);
    StoreLe32(y, out + 4);
  }

  void EncryptBlocks(const uint8_t* in, uint8_t* out, size_t count) override {
    for (size_t i = 0; i < count; ++i) EncryptBlock(in + i * kBlock, out + i * kBlock);
  }

  void Cfs8Encrypt(uint8_t* data, size_t length) override {
    RequireKey(keyed_);
    // Each byte waits for the one before, so the time per byte is the length
    // of the dependency chain through the 32 half-cycles. The sums are written
    // so that only shift, XOR and one addition hang on the other word:
    //   x' = (x + k + (y ^ sum)) + ((y << 4) ^ (y >> 5)).
    uint32_t sum1[kCycles], sum2[kCycles], key1[kCycles], key2[kCycles];
    for (int c = 0; c < kCycles; ++c) {
      sum1[c] = static_cast<uint32_t>(c) * kDelta;
      sum2[c] = sum1[c] + kDelta;
      key1[c] = key_[sum1[c] & 3];
      key2[c] = key_[(sum2[c] >> 11) & 3];
    }
    // The register as one little-endian 64-bit word: X is the low half.
    uint64_t f = LoadLe32(iv_) | static_cast<uint64_t>(LoadLe32(iv_ + 4)) << 32;
    for (size_t k = 0; k < length; ++k) {
      uint32_t x = static_cast<uint32_t>(f), y = static_cast<uint32_t>(f >> 32);
#pragma GCC unroll 16
      for (int c = 0; c < kCycles; ++c) {
        x = (x + key1[c] + (y ^ sum1[c])) + ((y << 4) ^ (y >> 5));
        // Only X's low byte is used: the last half-cycle changes Y alone.
        if (c + 1 < kCycles) y = (y + key2[c] + (x ^ sum2[c])) + ((x << 4) ^ (x >> 5));
      }
      const uint8_t c = data[k] ^ static_cast<uint8_t>(x);
      data[k] = c;
      f = ((f >> 8) | (f & 0xFF00000000000000ull)) ^ (static_cast<uint64_t>(c) << 56);
    }
    SecureWipe(key1, sizeof(key1));
    SecureWipe(key2, sizeof(key2));
  }

  void Cfs8Decrypt(uint8_t* data, size_t length) override {
    RequireKey(keyed_);
    Cfs8DecryptBatched<kBlock, kChunk>(iv_, data, length,
                                       [this](const uint8_t* s, size_t n, uint8_t* t) {
                                         uint32_t xs[kChunk], ys[kChunk];
                                         for (size_t k = 0; k < n; ++k) {
                                           xs[k] = LoadLe32(s + k);
                                           ys[k] = LoadLe32(s + k + 4);
                                         }
                                         TeaLanes(key_, xs, ys, n);
                                         for (size_t k = 0; k < n; ++k)
                                           t[k] = static_cast<uint8_t>(xs[k]);
                                       });
  }

 private:
  template <int kCount>
  void Cycles(uint32_t& x, uint32_t& y) const {
    uint32_t sum = 0;
    for (int i = 0; i < kCount; ++i) {
      x += (((y << 4) ^ (y >> 5)) + (y ^ sum)) + key_[sum & 3];
      sum += kDelta;
      y += (((x << 4) ^ (x >> 5)) + (x ^ sum)) + key_[(sum >> 11) & 3];
    }
  }

  uint32_t key_[4] = {0, 0, 0, 0};
  uint8_t iv_[kBlock] = {};
  bool keyed_ = false;
};

// ---------------------------------------------------------------------------
// AES with a 256-bit key from the cipher library.

class Aes256Cipher final : public BlockCipher {
 public:
  static constexpr size_t kBlock = 16;
  static constexpr size_t kChunk = 256;

  Aes256Cipher() : aes_(GCRY_CIPHER_AES256) {}
  ~Aes256Cipher() override { SecureWipe(iv_, sizeof(iv_)); }

  size_t BlockSize() const override { return kBlock; }
  size_t KeySize() const override { return 32; }

  void SetKey(const uint8_t* key, size_t length) override {
    keyed_ = false;
    if (length < KeySize()) throw InvalidArgument("AES-256 key needs 32 bytes");
    aes_.SetKey(key, KeySize(), false);
    keyed_ = true;
    uint8_t ones[kBlock];
    std::memset(ones, 0xFF, sizeof(ones));
    EncryptBlock(ones, iv_);
  }

  void EncryptBlock(const uint8_t* in, uint8_t* out) override {
    RequireKey(keyed_);
    aes_.Encrypt(in, out, kBlock);
  }

  void EncryptBlocks(const uint8_t* in, uint8_t* out, size_t count) override {
    RequireKey(keyed_);
    if (count > 0) aes_.Encrypt(in, out, count * kBlock);
  }

  void Cfs8Encrypt(uint8_t* data, size_t length) override {
    RequireKey(keyed_);
    uint8_t t[kBlock];
    Cfs8EncryptSerial<kBlock>(iv_, data, length, [&](const uint8_t* reg) {
      aes_.Encrypt(reg, t, kBlock);
      return t[0];
    });
    SecureWipe(t, sizeof(t));
  }

  void Cfs8Decrypt(uint8_t* data, size_t length) override {
    RequireKey(keyed_);
    Cfs8DecryptBatched<kBlock, kChunk>(iv_, data, length,
                                       [this](const uint8_t* s, size_t n, uint8_t* t) {
                                         FirstBytesViaBlocks<kBlock, kChunk>(*this, s, n, t);
                                       });
  }

 private:
  GcryptEcb aes_;
  uint8_t iv_[kBlock] = {};
  bool keyed_ = false;
};

// ---------------------------------------------------------------------------
// Triple DES on a 16-byte block: each stage runs DES on both 8-byte halves,
// and bytes 4..7 trade places with bytes 8..11 between the stages (not after
// the last), so the halves mix. K1, K2, K3 are key bytes 0-7, 8-15, 16-23.

class TripleDes16Cipher final : public BlockCipher {
 public:
  static constexpr size_t kBlock = 16;
  static constexpr size_t kChunk = 256;

  TripleDes16Cipher() : k1_(GCRY_CIPHER_DES), k2_(GCRY_CIPHER_DES), k3_(GCRY_CIPHER_DES) {}
  ~TripleDes16Cipher() override { SecureWipe(iv_, sizeof(iv_)); }

  size_t BlockSize() const override { return kBlock; }
  size_t KeySize() const override { return 24; }

  void SetKey(const uint8_t* key, size_t length) override {
    keyed_ = false;
    if (length < KeySize()) throw InvalidArgument("triple DES key needs 24 bytes");
    k1_.SetKey(key, 8, true);
    k2_.SetKey(key + 8, 8, true);
    k3_.SetKey(key + 16, 8, true);
    keyed_ = true;
    uint8_t ones[kBlock];
    std::memset(ones, 0xFF, sizeof(ones));
    EncryptBlock(ones, iv_);
  }

  void EncryptBlock(const uint8_t* in, uint8_t* out) override { EncryptBlocks(in, out, 1); }

  void EncryptBlocks(const uint8_t* in, uint8_t* out, size_t count) override {
    RequireKey(keyed_);
    if (count == 0) return;
    const size_t length = count * kBlock;
    k1_.Encrypt(in, out, length);
    SwapMiddles(out, count);
    k2_.Decrypt(out, out, length);
    SwapMiddles(out, count);
    k3_.Encrypt(out, out, length);
  }

  void Cfs8Encrypt(uint8_t* data, size_t length) override {
    RequireKey(keyed_);
    uint8_t t[kBlock];
    Cfs8EncryptSerial<kBlock>(iv_, data, length, [&](const uint8_t* reg) {
      EncryptBlocks(reg, t, 1);
      return t[0];
    });
    SecureWipe(t, sizeof(t));
  }

  void Cfs8Decrypt(uint8_t* data, size_t length) override {
    RequireKey(keyed_);
    Cfs8DecryptBatched<kBlock, kChunk>(iv_, data, length,
                                       [this](const uint8_t* s, size_t n, uint8_t* t) {
                                         FirstBytesViaBlocks<kBlock, kChunk>(*this, s, n, t);
                                       });
  }

 private:
  static void SwapMiddles(uint8_t* blocks, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      uint8_t* b = blocks + i * kBlock;
      uint8_t tmp[4];
      std::memcpy(tmp, b + 4, 4);
      std::memcpy(b + 4, b + 8, 4);
      std::memcpy(b + 8, tmp, 4);
    }
  }

  GcryptEcb k1_, k2_, k3_;
  uint8_t iv_[kBlock] = {};
  bool keyed_ = false;
};

}  // namespace

std::unique_ptr<BlockCipher> NewBlockCipher(TEncryptionType type) {
  switch (type) {
    case encNone:
      return nullptr;
    case encTea:
      return std::make_unique<TeaVariantCipher>();
    case enc3Des:
      return std::make_unique<TripleDes16Cipher>();
    case encAES:
      return std::make_unique<Aes256Cipher>();
  }
  throw InvalidArgument("unknown encryption type " + std::to_string(static_cast<int>(type)));
}

// ---------------------------------------------------------------------------

struct DesEcb::Handle {
  GcryptEcb des{GCRY_CIPHER_DES};
};

DesEcb::DesEcb() : handle_(std::make_unique<Handle>()) {}
DesEcb::~DesEcb() = default;

void DesEcb::SetKey(const uint8_t key[8]) { handle_->des.SetKey(key, 8, true); }

void DesEcb::Encrypt(const uint8_t* in, uint8_t* out, size_t length) {
  if (length % 8 != 0) throw InvalidArgument("DES data must be whole 8-byte blocks");
  if (length > 0) handle_->des.Encrypt(in, out, length);
}

void DesEcb::Decrypt(const uint8_t* in, uint8_t* out, size_t length) {
  if (length % 8 != 0) throw InvalidArgument("DES data must be whole 8-byte blocks");
  if (length > 0) handle_->des.Decrypt(in, out, length);
}

}  // namespace vt
