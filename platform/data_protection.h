// Secrets that the system keeps encrypted for this machine.
//
// Windows: CryptUnprotectData of a blob protected in the machine's scope;
// the plaintext buffer the system hands back is zeroed before it is freed.
// Linux has no such function: there the bytes are taken as they are, which
// means that a secret meant for this call must be stored unencrypted in the
// registry stand-in (platform/registry.h) on a test machine.
//
// Failures: DataProtectionError when the system cannot decrypt the blob
// (wrong machine, damaged data) or cannot protect one.
//
// Thread-safety: a plain function; any thread.
#ifndef VT_PLATFORM_DATA_PROTECTION_H_
#define VT_PLATFORM_DATA_PROTECTION_H_

#include <cstdint>
#include <vector>

#include "platform/error.h"

namespace vt {

class DataProtectionError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// The plaintext of `blob`. The caller owns the result and wipes it after use;
// on Linux it wipes the blob as well, which is the same plaintext.
std::vector<uint8_t> UnprotectMachineData(const std::vector<uint8_t>& blob);

// The other way, for whoever sets a machine up (tests and tools): `plain`
// protected for every user of this machine.
std::vector<uint8_t> ProtectMachineData(const std::vector<uint8_t>& plain);

}  // namespace vt

#endif  // VT_PLATFORM_DATA_PROTECTION_H_
