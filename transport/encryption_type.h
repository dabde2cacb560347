// The cipher a connection runs with. The value travels on the wire as one
// byte right after the server accepts the hello, so the ordinals are fixed.
#ifndef VT_TRANSPORT_ENCRYPTION_TYPE_H_
#define VT_TRANSPORT_ENCRYPTION_TYPE_H_

#include <cstdint>

namespace vt {

enum TEncryptionType : uint8_t {
  encNone = 0,
  encTea = 1,
  enc3Des = 2,
  encAES = 3,
};

// True for the four values above; a byte from the peer may be anything.
constexpr bool IsKnownEncryptionType(int value) { return value >= encNone && value <= encAES; }

}  // namespace vt

#endif  // VT_TRANSPORT_ENCRYPTION_TYPE_H_
