// Deciphering runs many registers at once; it must agree with the plain
// byte-by-byte definition of the feedback mode for any key and any data, and
// undo enciphering.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/block_cipher.h"

namespace {

// The mode straight from its definition, one block call per byte.
void ReferenceDecipher(vt::BlockCipher& cipher, uint8_t* data, size_t length) {
  const size_t b = cipher.BlockSize();
  std::vector<uint8_t> reg(b, 0xFF), t(b);
  cipher.EncryptBlock(reg.data(), reg.data());
  for (size_t k = 0; k < length; ++k) {
    cipher.EncryptBlock(reg.data(), t.data());
    const uint8_t y = data[k];
    data[k] = static_cast<uint8_t>(y ^ t[0]);
    std::memmove(reg.data(), reg.data() + 1, b - 1);
    reg[b - 1] = static_cast<uint8_t>(reg[b - 1] ^ y);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const vt::TEncryptionType type = static_cast<vt::TEncryptionType>(1 + data[0] % 3);
  auto cipher = vt::NewBlockCipher(type);
  const size_t key_size = cipher->KeySize();
  if (size < 1 + key_size) return 0;
  cipher->SetKey(data + 1, key_size);
  const uint8_t* payload = data + 1 + key_size;
  const size_t length = size - 1 - key_size;

  std::vector<uint8_t> fast(payload, payload + length), slow = fast;
  cipher->Cfs8Decrypt(fast.data(), fast.size());
  ReferenceDecipher(*cipher, slow.data(), slow.size());
  if (fast != slow) std::abort();

  cipher->Cfs8Encrypt(fast.data(), fast.size());
  if (length > 0 && std::memcmp(fast.data(), payload, length) != 0) std::abort();
  return 0;
}
