/*
 * Keeps a process-wide table that maps format names, in any letter case, to format classes, and
 * implements the two built-in formats. The table is a vector of pairs sorted by lowercased name
 * and searched with lower_bound under a mutex, so registration and lookup may come from any
 * thread. RAW stores the whole packet as one Unknown value in a binary raw packet and reads it
 * back with GetAsPacket. JSON writes compact text with PacketAsJSON and parses the unread rest of
 * the bytes with PacketFromJSON.
 */
#include "packets/packet_formats.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/lib/long_lived.h"
#include "packets/packet_json.h"
#include "platform/mutex.h"
#include "platform/text.h"

namespace vt {
namespace {

class Registry {
 public:
  Registry() {
    // The formats of this library, in the order they have always been added.
    Register("JSON", TJSONPacketFormat::Class());
    Register("RAW", TRAWPacketFormat::Class());
  }

  void Register(std::string_view name, TPacketFormatClass cls) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string key = AsciiLower(name);
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const auto& e, const std::string& k) { return e.first < k; });
    // The first class registered under a name is kept, and later registrations of that name are
    // ignored. For example, "json" after "JSON" changes nothing.
    if (it != entries_.end() && it->first == key) return;
    entries_.insert(it, {key, TFormatInfo(cls)});
  }

  TPacketFormatClass Find(std::string_view name) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string key = AsciiLower(name);
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const auto& e, const std::string& k) { return e.first < k; });
    if (it != entries_.end() && it->first == key) return it->second.FormatClass();
    // An unknown name gives null, not an exception.
    return nullptr;
  }

 private:
  Mutex mu_;
  std::vector<std::pair<std::string, TFormatInfo>> entries_;
};

LongLived<Registry> g_registry;  // lives to the end of the process
Registry& TheRegistry() { return g_registry.Get(); }

}  // namespace

void TPacketFormatManager::RegisterPacketFormatter(std::string_view format_name,
                                                   TPacketFormatClass cls) {
  TheRegistry().Register(format_name, cls);
}

TPacketFormatClass TPacketFormatManager::GetPacketFormat(std::string_view format_name) {
  return TheRegistry().Find(format_name);
}

// ---------------------------------------------------------------------------

TPacketFormatClass TRAWPacketFormat::Class() {
  static const TRAWPacketFormat instance;
  return &instance;
}

RefPtr<IRawPacket> TRAWPacketFormat::PacketToChannelFormat(const PacketPtr& data) const {
  // The buffer is sized from the packet's DataSize plus 32. A null packet still writes one value,
  // an Unknown holding null.
  RefPtr<IRawPacket> raw = NewRawPacket((data ? data->DataSize() : 0) + 32, true);
  raw->PutVar(data ? PacketAsUnknown(data.get()) : Variant::FromUnknown(nullptr));
  return raw;
}

PacketPtr TRAWPacketFormat::ChannelFormatToPacket(const RefPtr<IRawPacket>& bytes) const {
  return bytes->GetAsPacket();
}

TPacketFormatClass TJSONPacketFormat::Class() {
  static const TJSONPacketFormat instance;
  return &instance;
}

RefPtr<IRawPacket> TJSONPacketFormat::PacketToChannelFormat(const PacketPtr& data) const {
  const std::string text = TPacketConversions::PacketAsJSON(data, false, false);
  RefPtr<IRawPacket> raw = NewRawPacket(static_cast<int64_t>(text.size()), false);
  raw->PutBuff(text.data(), static_cast<int>(text.size()));
  return raw;
}

PacketPtr TJSONPacketFormat::ChannelFormatToPacket(const RefPtr<IRawPacket>& bytes) const {
  // Reading starts at the raw packet's current position, so bytes already consumed are skipped.
  // When nothing is left, PacketFromJSON is given an empty view.
  const int64_t pos = bytes->Pos();
  const int64_t size = bytes->get_Size();
  if (pos >= size) return TPacketConversions::PacketFromJSON({});
  // The view points into the raw packet's own buffer, so it is valid only while bytes keeps that
  // buffer alive.
  const std::string_view text(reinterpret_cast<const char*>(bytes->RawData() + pos),
                              static_cast<size_t>(size - pos));
  return TPacketConversions::PacketFromJSON(text);
}

}  // namespace vt
