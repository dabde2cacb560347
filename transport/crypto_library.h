// The cipher and hash library behind the connection ciphers: one-time start-up,
// strong random bytes and SHA-1.
#ifndef VT_TRANSPORT_CRYPTO_LIBRARY_H_
#define VT_TRANSPORT_CRYPTO_LIBRARY_H_

#include <cstddef>
#include <string>
#include <string_view>

// SecureWipe, for key material as for every other secret.
#include "platform/secret_string.h"

namespace vt {

// Starts the library once per process; later calls return at once. Every
// function here and every cipher object calls it, so callers need not.
// Thread-safe. Raises std::runtime_error when the linked library is unusable.
void InitCryptoLibrary();

// Fills `buffer` from the library's strongly seeded generator, which gathers
// its seed from the operating system's entropy source. Thread-safe.
void StrongRandomBytes(void* buffer, size_t count);

// FIPS 180 SHA-1 of `data`: 20 raw bytes. Thread-safe.
std::string Sha1Digest(std::string_view data);

}  // namespace vt

#endif  // VT_TRANSPORT_CRYPTO_LIBRARY_H_
