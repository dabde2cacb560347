// A stream that hands over prepared bytes in the pieces a test chooses, with
// "nothing arrived" between pieces where the test asks for it: the reader
// side of a connection whose data comes in arbitrary segments.
#ifndef VT_TESTS_TRANSPORT_SCRIPT_STREAM_H_
#define VT_TESTS_TRANSPORT_SCRIPT_STREAM_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

#include "transport/byte_stream.h"

namespace vt::testing_util {

class ScriptStream : public ByteStream {
 public:
  // A segment; an empty one makes the next read deliver nothing.
  void Feed(std::string bytes) { segments_.push_back(std::move(bytes)); }
  void FeedBytewise(const std::string& bytes) {
    for (char c : bytes) Feed(std::string(1, c));
  }
  void Gap() { segments_.push_back(std::string()); }

  int32_t Read(void* buffer, int32_t count) override {
    ++reads_;
    if (segments_.empty()) return 0;
    std::string& front = segments_.front();
    if (front.empty()) {
      segments_.pop_front();
      return 0;
    }
    const size_t n = std::min<size_t>(front.size(), static_cast<size_t>(count));
    std::memcpy(buffer, front.data(), n);
    front.erase(0, n);
    if (front.empty()) segments_.pop_front();
    return static_cast<int32_t>(n);
  }
  int32_t Write(const void* buffer, int32_t count) override {
    written_.append(static_cast<const char*>(buffer), count);
    return count;
  }

  std::string Left() const {
    std::string all;
    for (const std::string& s : segments_) all += s;
    return all;
  }
  int reads() const { return reads_; }
  const std::string& written() const { return written_; }

 private:
  std::deque<std::string> segments_;
  std::string written_;
  int reads_ = 0;
};

// Frame bytes: Len = payload + 4, flags, payload.
inline std::string FrameBytes(uint32_t len_field, uint32_t flags, const std::string& payload) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &len_field, 4);
  std::memcpy(out.data() + 4, &flags, 4);
  return out + payload;
}
inline std::string Frame(uint32_t flags, const std::string& payload) {
  return FrameBytes(static_cast<uint32_t>(payload.size() + 4), flags, payload);
}

}  // namespace vt::testing_util

#endif  // VT_TESTS_TRANSPORT_SCRIPT_STREAM_H_
