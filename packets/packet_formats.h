// The packet format registry: a format name ("RAW", "JSON") maps to a format
// class that turns a packet into the bytes of one message and back.
//
// Thread safety: registration and lookup take the registry's lock; the format
// operations keep no state and may run on any thread at once.
#ifndef VT_PACKETS_PACKET_FORMATS_H_
#define VT_PACKETS_PACKET_FORMATS_H_

#include <string_view>

#include "packets/packet.h"
#include "packets/raw_packet.h"

namespace vt {

class TPacketFormat {
 public:
  virtual ~TPacketFormat() = default;
  // The bytes of one message for the packet.
  virtual RefPtr<IRawPacket> PacketToChannelFormat(const PacketPtr& data) const = 0;
  // The packet of one message, read from the bytes' position on.
  virtual PacketPtr ChannelFormatToPacket(const RefPtr<IRawPacket>& bytes) const = 0;
};

// The registry hands out format classes (one shared instance each).
using TPacketFormatClass = const TPacketFormat*;

// The binary form, written with minimizing on; the result's position (Len)
// is the message length, its size may be larger.
class TRAWPacketFormat : public TPacketFormat {
 public:
  RefPtr<IRawPacket> PacketToChannelFormat(const PacketPtr& data) const override;
  PacketPtr ChannelFormatToPacket(const RefPtr<IRawPacket>& bytes) const override;
  static TPacketFormatClass Class();
};

// Compact JSON without type words, UTF-8.
class TJSONPacketFormat : public TPacketFormat {
 public:
  RefPtr<IRawPacket> PacketToChannelFormat(const PacketPtr& data) const override;
  PacketPtr ChannelFormatToPacket(const RefPtr<IRawPacket>& bytes) const override;
  static TPacketFormatClass Class();
};

class TFormatInfo {
 public:
  explicit TFormatInfo(TPacketFormatClass format_class) : format_class_(format_class) {}
  TPacketFormatClass FormatClass() const noexcept { return format_class_; }

 private:
  TPacketFormatClass format_class_;
};

class TPacketFormatManager {
 public:
  // Adds a format; a name already present (in any case) keeps its first class.
  static void RegisterPacketFormatter(std::string_view format_name, TPacketFormatClass cls);
  // The class registered under the name (any case), or null.
  static TPacketFormatClass GetPacketFormat(std::string_view format_name);
};

}  // namespace vt

#endif  // VT_PACKETS_PACKET_FORMATS_H_
