// The narrow stream contract the transport's data stream offers to the code
// that reads and writes protocol bytes on it.
#ifndef VT_TRANSPORT_BYTE_STREAM_H_
#define VT_TRANSPORT_BYTE_STREAM_H_

#include <cstdint>

namespace vt {

// Thread-compatible: implementations decide whether a reader and a writer may
// work at once; nothing here assumes it.
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at most `count` bytes. Returns how many arrived: fewer than asked is
  // normal for a socket, 0 means nothing came (end, closed or timed out), a
  // negative value means the stream failed. May also raise.
  virtual int32_t Read(void* buffer, int32_t count) = 0;

  // Writes `count` bytes; returns how many were written (negative on failure).
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
};

}  // namespace vt

#endif  // VT_TRANSPORT_BYTE_STREAM_H_
