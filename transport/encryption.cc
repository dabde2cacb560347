/*
 * Wraps one selectable block cipher behind a mutex. SetEncryption picks the cipher and the hash
 * that will key it, SetKey digests the agreed secret and keys the cipher, and Encrypt/Decrypt
 * transform buffers in place. Every SetEncryption leaves the cipher unkeyed, so SetKey must follow
 * it before any transform.
 */
#include "transport/encryption.h"

#include <stdexcept>
#include <string>

#include "platform/error.h"
#include "transport/crypto_library.h"
#include "transport/haval.h"

namespace vt {

TEncryption::TEncryption() = default;

TEncryption::~TEncryption() {
  // Releases the cipher under the lock through SetEncryption, then overwrites the stored digest
  // before the string frees it.
  SetEncryption(encNone);
  SecureWipe(key_.data(), key_.size());
}

TEncryptionType TEncryption::Encryption() const {
  std::lock_guard<std::mutex> lock(mu_);
  return encryption_;
}

void TEncryption::SetEncryption(TEncryptionType value) {
  if (!IsKnownEncryptionType(value)) {
    throw InvalidArgument("unknown encryption type " + std::to_string(static_cast<int>(value)));
  }
  // Built outside the lock so that only the swap below is guarded and a slow construction does not
  // block the other operations.
  std::unique_ptr<BlockCipher> cipher = NewBlockCipher(value);
  std::lock_guard<std::mutex> lock(mu_);
  encryption_ = value;
  cipher_ = std::move(cipher);
  keyed_ = false;
  switch (value) {
    case encTea:
      hash_ = Hash::kSha1;
      break;
    case enc3Des:
      hash_ = Hash::kHaval192x4;
      break;
    case encAES:
      hash_ = Hash::kHaval256x5;
      break;
    case encNone:
      break;
  }
}

void TEncryption::SetKey(std::string_view value) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string digest;
  switch (hash_) {
    case Hash::kSha1:
      digest = Sha1Digest(value);
      break;
    case Hash::kHaval192x4:
      digest = Haval::Digest(4, 192, value);
      break;
    case Hash::kHaval256x5:
      digest = Haval::Digest(5, 256, value);
      break;
    // With no hash chosen yet, the digest stays empty and any cipher is keyed with zero bytes.
    case Hash::kNone:
      break;
  }
  // The previous key is overwritten before the new digest replaces it.
  SecureWipe(key_.data(), key_.size());
  key_ = std::move(digest);
  keyed_ = false;
  if (cipher_ != nullptr) {
    cipher_->SetKey(reinterpret_cast<const uint8_t*>(key_.data()), key_.size());
    keyed_ = true;
  }
}

void TEncryption::Encrypt(void* data, size_t length) {
  std::lock_guard<std::mutex> lock(mu_);
  if (cipher_ == nullptr) return;
  if (!keyed_) throw LogicError("Encrypt called before SetKey");
  cipher_->Cfs8Encrypt(static_cast<uint8_t*>(data), length);
}

void TEncryption::Decrypt(void* data, size_t length) {
  std::lock_guard<std::mutex> lock(mu_);
  if (cipher_ == nullptr) return;
  if (!keyed_) throw LogicError("Decrypt called before SetKey");
  cipher_->Cfs8Decrypt(static_cast<uint8_t*>(data), length);
}

}  // namespace vt
