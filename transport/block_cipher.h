// The three block ciphers of the connection and the feedback mode they run
// in. TEncryption is the public face; this level exists so that tests can key
// a cipher with raw bytes.
//
// CFS8 (b = block size, F = b-byte feedback register, only the encrypting
// direction E of the block cipher is used):
//   start:     F = V = E(b bytes of 0xFF)
//   encipher:  T = E(F); y = x ^ T[0]; F = F[1..b-1] ++ (F[b-1] ^ y)
//   decipher:  T = E(F); x = y ^ T[0]; F = F[1..b-1] ++ (F[b-1] ^ y)
// The last register byte is XORed with the cipher byte rather than replaced
// by it as in standard 8-bit CFB, which the peer depends on.
#ifndef VT_TRANSPORT_BLOCK_CIPHER_H_
#define VT_TRANSPORT_BLOCK_CIPHER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "transport/encryption_type.h"

namespace vt {

// Thread-compatible: one transformation at a time per object.
class BlockCipher {
 public:
  virtual ~BlockCipher() = default;

  virtual size_t BlockSize() const = 0;
  virtual size_t KeySize() const = 0;

  // Key schedule from the first KeySize() bytes of `key` (the rest is
  // ignored), then the initial register V. Raises std::invalid_argument when
  // `length` < KeySize(). Never refuses key material otherwise (weak DES
  // keys included).
  virtual void SetKey(const uint8_t* key, size_t length) = 0;

  // One block in the encrypting direction; `in` and `out` may be equal.
  // Raises std::logic_error before SetKey.
  virtual void EncryptBlock(const uint8_t* in, uint8_t* out) = 0;
  // `count` consecutive blocks, same result as one call per block.
  virtual void EncryptBlocks(const uint8_t* in, uint8_t* out, size_t count) = 0;

  // CFS8 over `length` bytes in place, each call starting again from V.
  // Raises std::logic_error before SetKey.
  virtual void Cfs8Encrypt(uint8_t* data, size_t length) = 0;
  virtual void Cfs8Decrypt(uint8_t* data, size_t length) = 0;
};

// The cipher of a connection type: the TEA variant (8-byte block, 16-byte
// key), triple DES on 16-byte blocks (24-byte key) or AES-256 (32-byte key).
// Returns null for encNone. Raises std::invalid_argument for unknown values.
std::unique_ptr<BlockCipher> NewBlockCipher(TEncryptionType type);

// Plain single DES in ECB, the building block of the triple DES above; here
// so that the library's DES can be checked against published answers.
// Thread-compatible.
class DesEcb {
 public:
  DesEcb();
  ~DesEcb();
  DesEcb(const DesEcb&) = delete;
  DesEcb& operator=(const DesEcb&) = delete;

  void SetKey(const uint8_t key[8]);  // parity bits ignored, weak keys taken
  // `length` a multiple of 8; in place allowed.
  void Encrypt(const uint8_t* in, uint8_t* out, size_t length);
  void Decrypt(const uint8_t* in, uint8_t* out, size_t length);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

}  // namespace vt

#endif  // VT_TRANSPORT_BLOCK_CIPHER_H_
