// The connection cipher: enciphers or deciphers one buffer at a time in place,
// keyed by a hash of the agreed secret.
//
//   type      block cipher                   key hash (bytes used)
//   encTea    TEA variant, 16 cycles         SHA-1 (first 16 of 20)
//   enc3Des   triple DES, 16-byte block      HAVAL-192, 4 passes (24)
//   encAES    AES-256                        HAVAL-256, 5 passes (32)
//
// Every Encrypt/Decrypt call starts again from the initial register, so the
// receiver must decipher with one call exactly the bytes the sender enciphered
// with one call.
#ifndef VT_TRANSPORT_ENCRYPTION_H_
#define VT_TRANSPORT_ENCRYPTION_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/mutex.h"
#include "transport/block_cipher.h"
#include "transport/encryption_type.h"

namespace vt {

// Thread-safe: every operation holds the object's own lock, so one object
// performs one transformation at a time. A channel keeps one object per
// direction so that reading and writing never wait for each other.
class TEncryption {
 public:
  TEncryption();  // encNone
  ~TEncryption();
  TEncryption(const TEncryption&) = delete;
  TEncryption& operator=(const TEncryption&) = delete;

  TEncryptionType Encryption() const;

  // Selects the cipher of `value` (discarding the current one and its key)
  // and its key hash. encNone leaves no cipher and keeps the hash choice.
  // Raises std::invalid_argument for a value outside the enumeration (such
  // as an unknown byte from the peer); the object is then unchanged.
  void SetEncryption(TEncryptionType value);

  // Key <- digest of `value` with the selected hash; the cipher takes the
  // digest's first bytes. Accepts any value, the empty one included.
  void SetKey(std::string_view value);

  // Enciphers / deciphers `length` bytes in place. Nothing happens with
  // encNone or for an empty buffer. Raises std::logic_error when a cipher is
  // selected but no key was set since.
  void Encrypt(void* data, size_t length);
  void Decrypt(void* data, size_t length);

 private:
  enum class Hash { kNone, kSha1, kHaval192x4, kHaval256x5 };

  mutable Mutex mu_;
  TEncryptionType encryption_ = encNone;
  std::unique_ptr<BlockCipher> cipher_;
  Hash hash_ = Hash::kNone;
  std::string key_;
  bool keyed_ = false;
};

}  // namespace vt

#endif  // VT_TRANSPORT_ENCRYPTION_H_
