// Pieces the binary writer and reader of raw_packet.h share. Private to
// packets/.
#ifndef VT_PACKETS_RAW_PACKET_INTERNAL_H_
#define VT_PACKETS_RAW_PACKET_INTERNAL_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/lib/variant.h"
#include "packets/packet_error.h"
#include "packets/raw_packet.h"

namespace vt {
namespace raw_packet_detail {

// Throws the read failure that every short, malformed or over-deep read ends in; being noreturn,
// callers can use it inside a condition without a value to return afterwards.
[[noreturn]] inline void ReadError() { throw EPacketError(kErrorReadingPacketData); }

// Formats the code as uppercase hex with no prefix or padding, so 26 gives "1A"; sixteen bytes fit
// any unsigned value.
inline std::string HexCode(unsigned code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X", code);
  return buf;
}

// Tag of an array of fixed-size elements, or 0.
inline uint8_t FixedArrayTag(uint16_t elem) {
  // Returns 0 for element kinds without a fixed-size array tag, such as strings or variants.
  switch (elem) {
    case kVarInt64:
      return svInt64Array;
    case kVarByte:
      return svByteArray;
    case kVarSingle:
      return svSingleArray;
    case kVarShortInt:
      return svShortIntArray;
    case kVarDouble:
      return svDoubleArray;
    case kVarDate:
      return svDateArray;
    case kVarBoolean:
      return svBooleanArray;
    case kVarWord:
      return svWordArray;
    case kVarLongWord:
      return svLongwordArray;
    case kVarInteger:
      return svIntArray;
    case kVarSmallint:
      return svSmallIntArray;
    case kVarUInt64:
      return svUInt64Array;
    default:
      return 0;
  }
}

// The inverse of FixedArrayTag, and the two switches must stay paired. ReadCompositeFrom treats 0
// as an unknown tag and fails, so tag 43 is refused.
inline uint16_t FixedArrayElement(uint8_t tag) {
  switch (tag) {
    case svInt64Array:
      return kVarInt64;
    case svByteArray:
      return kVarByte;
    case svSingleArray:
      return kVarSingle;
    case svShortIntArray:
      return kVarShortInt;
    case svDoubleArray:
      return kVarDouble;
    case svDateArray:
      return kVarDate;
    case svBooleanArray:
      return kVarBoolean;
    case svWordArray:
      return kVarWord;
    case svLongwordArray:
      return kVarLongWord;
    case svIntArray:
      return kVarInteger;
    case svSmallIntArray:
      return kVarSmallint;
    case svUInt64Array:
      return kVarUInt64;
    default:
      return 0;
  }
}

}  // namespace raw_packet_detail
}  // namespace vt

#endif  // VT_PACKETS_RAW_PACKET_INTERNAL_H_
