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

[[noreturn]] inline void ReadError() { throw EPacketError(kErrorReadingPacketData); }

inline std::string HexCode(unsigned code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X", code);
  return buf;
}

// Tag of an array of fixed-size elements, or 0.
inline uint8_t FixedArrayTag(uint16_t elem) {
  switch (elem) {
    case varInt64:
      return svInt64Array;
    case varByte:
      return svByteArray;
    case varSingle:
      return svSingleArray;
    case varShortInt:
      return svShortIntArray;
    case varDouble:
      return svDoubleArray;
    case varDate:
      return svDateArray;
    case varBoolean:
      return svBooleanArray;
    case varWord:
      return svWordArray;
    case varLongWord:
      return svLongwordArray;
    case varInteger:
      return svIntArray;
    case varSmallint:
      return svSmallIntArray;
    case varUInt64:
      return svUInt64Array;
    default:
      return 0;
  }
}

inline uint16_t FixedArrayElement(uint8_t tag) {
  switch (tag) {
    case svInt64Array:
      return varInt64;
    case svByteArray:
      return varByte;
    case svSingleArray:
      return varSingle;
    case svShortIntArray:
      return varShortInt;
    case svDoubleArray:
      return varDouble;
    case svDateArray:
      return varDate;
    case svBooleanArray:
      return varBoolean;
    case svWordArray:
      return varWord;
    case svLongwordArray:
      return varLongWord;
    case svIntArray:
      return varInteger;
    case svSmallIntArray:
      return varSmallint;
    case svUInt64Array:
      return varUInt64;
    default:
      return 0;
  }
}

}  // namespace raw_packet_detail
}  // namespace vt

#endif  // VT_PACKETS_RAW_PACKET_INTERNAL_H_
