// Large messages: a processed payload longer than one frame travels as
// numbered parts (frames sharing an id, bit 31 on all but the last), which the
// receiver concatenates in order.
//
// Receiving side contract on input from outside: TLargeMessageDataList holds
// at most `max_bytes` bytes over all messages being collected and at most
// `max_messages` of them; a part that would pass either raises Exception
// (the channel then closes). Reassembly costs time and memory linear in the
// bytes received; besides, a message begun while no other is in progress
// gets room for the length of the last one completed (never above
// `max_bytes`) before its bytes arrive.
//
// Thread-compatible: a list is used by the channel's one reading thread, an
// outgoing TLargeMessageDataInfo by the one sending thread that made it.
#ifndef VT_TRANSPORT_LARGE_MESSAGES_H_
#define VT_TRANSPORT_LARGE_MESSAGES_H_

#include <cstdint>
#include <map>
#include <memory>

#include "packets/raw_packet.h"

namespace vt {

// One large message being sent (the payload with a read position) or being
// collected (the payload grown part by part).
class TLargeMessageDataInfo {
 public:
  // Sending: `data` holds the processed payload (its size is the length).
  TLargeMessageDataInfo(RefPtr<IRawPacket> data, uint32_t id);
  // Collecting: starts empty.
  explicit TLargeMessageDataInfo(uint32_t id);

  uint32_t Id() const { return id_; }

  // Sending: the next part of at most `max_len` bytes. Returns false when no
  // bytes remain; otherwise `part`/`part_len` point into the payload and
  // `flags` is the id plus bit 31 when bytes remain after this part.
  bool NextPart(uint32_t max_len, const uint8_t*& part, uint32_t& part_len, uint32_t& flags);

  // Collecting: appends `len` bytes (amortized constant time per byte).
  void Append(const uint8_t* data, uint32_t len);
  // Collecting, in two steps: room for `len` more bytes at the end, valid
  // until the next call; then Commit counts them in once they are there.
  uint8_t* Room(uint32_t len);
  void Commit(uint32_t len) { length_ += len; }
  // Collecting: makes room for `bytes` in all before they arrive.
  void Reserve(uint64_t bytes);
  uint64_t Length() const { return length_; }
  // Collecting: the payload, exactly Length() bytes, position 0.
  RefPtr<IRawPacket> TakeData();

 private:
  RefPtr<IRawPacket> data_;
  uint32_t id_;
  uint64_t length_ = 0;  // bytes of the payload
  uint64_t pos_ = 0;     // sending: bytes handed out so far
};

// Messages being collected, by key (frame flags without bit 31).
class TLargeMessageDataList {
 public:
  static constexpr uint64_t kDefaultMaxBytes = 64ull << 20;
  static constexpr uint32_t kDefaultMaxMessages = 64;

  TLargeMessageDataList(uint64_t max_bytes = kDefaultMaxBytes,
                        uint32_t max_messages = kDefaultMaxMessages);

  void SetLimits(uint64_t max_bytes, uint32_t max_messages);

  // Adds one part. Returns the finished payload (position 0) when `flags`
  // has bit 31 clear, which also removes the entry; a last part whose key is
  // new is a message on its own. Returns null while parts are outstanding.
  // Raises Exception when a limit would be passed (nothing is added).
  RefPtr<IRawPacket> AddLargePart(uint32_t flags, const uint8_t* data, uint32_t len);
  // The same in two steps, so that a part is read straight into its place:
  // PartRoom gives room for the part's `len` bytes at the end of its
  // message, and raises as AddLargePart does; PartArrived, once all of them
  // are there, adds them as AddLargePart would. Nothing counts before
  // PartArrived; a part that never arrives (the connection ends first)
  // leaves at most an empty entry, which Clear removes.
  uint8_t* PartRoom(uint32_t flags, uint32_t len);
  RefPtr<IRawPacket> PartArrived(uint32_t flags, uint32_t len);

  void Clear();
  size_t Count() const { return messages_.size(); }
  uint64_t HeldBytes() const { return held_bytes_; }

 private:
  std::map<uint32_t, std::unique_ptr<TLargeMessageDataInfo>> messages_;
  uint64_t held_bytes_ = 0;
  // Length of the last message completed: a peer tends to send messages of
  // one size, and room made for it up front saves copying a growing buffer
  // over and over (about the whole message once more).
  uint64_t last_length_ = 0;
  uint64_t max_bytes_;
  uint32_t max_messages_;
};

}  // namespace vt

#endif  // VT_TRANSPORT_LARGE_MESSAGES_H_
