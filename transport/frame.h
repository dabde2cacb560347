// The frame of the message channel and its flag bits.
//
//   Len    4 bytes  payload length + 4 (little-endian)
//   Flags  4 bytes  (little-endian)
//     bits 0-26   large-message id; 0: the frame is one whole message
//     bits 27-28  unused, sent as 0
//     bit 29      the message payload is Snappy-compressed
//     bit 30      the message payload is enciphered (one call over all of it)
//     bit 31      more parts of this large message follow
//   payload
#ifndef VT_TRANSPORT_FRAME_H_
#define VT_TRANSPORT_FRAME_H_

#include <cstdint>

namespace vt {

constexpr uint32_t kFrameHeaderSize = 8;
constexpr uint32_t kLargeIdMask = 0x07FFFFFF;
constexpr uint32_t kFlagCompressed = 0x20000000;
constexpr uint32_t kFlagEnciphered = 0x40000000;
constexpr uint32_t kFlagMoreParts = 0x80000000;

// Largest payload either side puts in one frame, and the frame size a channel
// uses by default (header included).
constexpr uint32_t kMaxFramePayload = 524288;
constexpr int32_t kDefaultMaxFrameSize = 16384;

// Payloads shorter than this are never compressed.
constexpr int64_t kCompressMinimum = 256;

}  // namespace vt

#endif  // VT_TRANSPORT_FRAME_H_
