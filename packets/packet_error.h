// EPacketError: read failures of the binary packet form and writes to
// read-only packet buffers.
#ifndef VT_PACKETS_PACKET_ERROR_H_
#define VT_PACKETS_PACKET_ERROR_H_

#include "common/lib/exceptions.h"

namespace vt {

class EPacketError : public Exception {
 public:
  using Exception::Exception;
};

inline constexpr char kErrorReadingPacketData[] = "Error Reading Packet Data";
inline constexpr char kErrorReadOnlyPacketStream[] = "Can't write to read-only packet stream";

}  // namespace vt

#endif  // VT_PACKETS_PACKET_ERROR_H_
