#include "transport/large_messages.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/lib/exceptions.h"
#include "transport/frame.h"

namespace vt {

TLargeMessageDataInfo::TLargeMessageDataInfo(RefPtr<IRawPacket> data, uint32_t id)
    : data_(std::move(data)),
      id_(id),
      length_(data_ ? static_cast<uint64_t>(data_->get_Size()) : 0) {}

TLargeMessageDataInfo::TLargeMessageDataInfo(uint32_t id)
    : data_(NewRawPacket(0, false)), id_(id) {}

bool TLargeMessageDataInfo::NextPart(uint32_t max_len, const uint8_t*& part, uint32_t& part_len,
                                     uint32_t& flags) {
  if (pos_ >= length_ || max_len == 0) return false;
  const uint64_t left = length_ - pos_;
  part_len = static_cast<uint32_t>(std::min<uint64_t>(left, max_len));
  part = data_->RawData() + pos_;
  pos_ += part_len;
  flags = id_ | (pos_ < length_ ? kFlagMoreParts : 0);
  return true;
}

void TLargeMessageDataInfo::Append(const uint8_t* data, uint32_t len) {
  if (len == 0) return;
  std::memcpy(Room(len), data, len);
  Commit(len);
}

uint8_t* TLargeMessageDataInfo::Room(uint32_t len) {
  const uint64_t need = length_ + len;
  const uint64_t have = static_cast<uint64_t>(data_->get_Size());
  if (need > have) {
    // Doubling keeps the copies of a growing message linear in its length.
    data_->set_Size(static_cast<int64_t>(std::max<uint64_t>({need, have * 2, 65536})));
  }
  return data_->RawData() + length_;
}

void TLargeMessageDataInfo::Reserve(uint64_t bytes) {
  if (bytes > static_cast<uint64_t>(data_->get_Size()))
    data_->set_Size(static_cast<int64_t>(bytes));
}

RefPtr<IRawPacket> TLargeMessageDataInfo::TakeData() {
  RefPtr<IRawPacket> data = std::move(data_);
  data->set_Size(static_cast<int64_t>(length_));
  data->Reset();
  data_ = NewRawPacket(0, false);
  length_ = 0;
  pos_ = 0;
  return data;
}

TLargeMessageDataList::TLargeMessageDataList(uint64_t max_bytes, uint32_t max_messages)
    : max_bytes_(max_bytes), max_messages_(max_messages) {}

void TLargeMessageDataList::SetLimits(uint64_t max_bytes, uint32_t max_messages) {
  max_bytes_ = max_bytes;
  max_messages_ = max_messages;
}

void TLargeMessageDataList::Clear() {
  messages_.clear();
  held_bytes_ = 0;
  last_length_ = 0;
}

RefPtr<IRawPacket> TLargeMessageDataList::AddLargePart(uint32_t flags, const uint8_t* data,
                                                       uint32_t len) {
  uint8_t* room = PartRoom(flags, len);
  if (len > 0) std::memcpy(room, data, len);
  return PartArrived(flags, len);
}

uint8_t* TLargeMessageDataList::PartRoom(uint32_t flags, uint32_t len) {
  const uint32_t key = flags & ~kFlagMoreParts;
  const bool last = (flags & kFlagMoreParts) == 0;
  if (held_bytes_ + len > max_bytes_) {
    throw Exception("Large message data exceeds the limit of " + std::to_string(max_bytes_) +
                    " bytes");
  }
  auto it = messages_.find(key);
  if (it == messages_.end()) {
    // A last part whose key is new is a message on its own: it is no
    // message in progress, whatever their number.
    if (!last && messages_.size() >= max_messages_) {
      throw Exception("Too many large messages in progress (limit " +
                      std::to_string(max_messages_) + ")");
    }
    // Room ahead only for a message on its own, so that messages begun
    // together never hold more than the bytes they were sent.
    const bool alone = messages_.empty();
    it = messages_.emplace(key, std::make_unique<TLargeMessageDataInfo>(key)).first;
    if (alone && !last) it->second->Reserve(std::min(last_length_, max_bytes_));
  }
  return it->second->Room(len);
}

RefPtr<IRawPacket> TLargeMessageDataList::PartArrived(uint32_t flags, uint32_t len) {
  const uint32_t key = flags & ~kFlagMoreParts;
  auto it = messages_.find(key);
  if (it == messages_.end()) throw Exception("Large message part without room");
  it->second->Commit(len);
  if ((flags & kFlagMoreParts) != 0) {
    held_bytes_ += len;
    return nullptr;
  }
  // The earlier parts counted; this one never did. A message of this one
  // part tells nothing of the size of the messages that come in parts.
  held_bytes_ -= it->second->Length() - len;
  if (it->second->Length() != len) last_length_ = it->second->Length();
  RefPtr<IRawPacket> done = it->second->TakeData();
  messages_.erase(it);
  return done;
}

}  // namespace vt
