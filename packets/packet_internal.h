// Pieces the packet model's files share. Private to packets/.
#ifndef VT_PACKETS_PACKET_INTERNAL_H_
#define VT_PACKETS_PACKET_INTERNAL_H_

#include <functional>
#include <string_view>
#include <vector>

#include "packets/packet.h"

namespace vt {
namespace packet_detail {

inline TReadablePacket* Obj(IPacket* p) { return p->Object(); }

// Kind Unknown holding a packet is handed out as kind Packet.
inline Variant HandOut(const Variant& v) {
  if (v.Type() == kVarUnknown) {
    if (IInterface* i = v.Intf()) {
      if (IPacket* p = PacketOfValue(v)) return PacketAsValue(p);
      (void)i;
      return v;
    }
    return Variant::FromPacketIntf(nullptr);
  }
  return v;
}

inline bool IsWholeArrayKind(uint16_t type, bool keep_var_array) {
  if (!(type & kVarArray)) return false;
  switch (type & kVarTypeMask) {
    case kVarSmallint:
    case kVarInteger:
    case kVarSingle:
    case kVarDouble:
    case kVarDate:
    case kVarBoolean:
    case kVarShortInt:
    case kVarByte:
    case kVarWord:
    case kVarLongWord:
    case kVarInt64:
    case kVarUInt64:
      return true;
    case kVarVariant:
      return keep_var_array;
    default:
      return false;
  }
}

inline Variant ArrayOfValues(const TVariantArray& values, size_t from = 0) {
  Variant a = Variant::MakeArray(kVarVariant, values.size() - from);
  Variant* items = a.MutableArray()->Items();
  for (size_t i = from; i < values.size(); ++i) items[i - from] = values[i];
  return a;
}

// A property packet's value: its single value, or the array of its values.
inline Variant PropertyValue(IPacket* p, bool for_entry) {
  const TVariantArray& d = Obj(p)->Items();
  if (d.size() == 1) return HandOut(d[0]);
  if (d.empty()) return for_entry ? Variant::MakeArray(kVarVariant, 0) : Variant();
  return ArrayOfValues(d);
}

// Elements of any array as values.
inline void ForEachElement(const VarArray* a, const std::function<void(const Variant&)>& f) {
  if (a->ElemSize() == 0) {
    for (size_t i = 0; i < a->Count(); ++i) f(a->Items()[i]);
  } else {
    for (size_t i = 0; i < a->Count(); ++i) f(a->Get(i));
  }
}

inline TVariantArray ElementsOf(const VarArray* a) {
  TVariantArray out;
  out.reserve(a->Count());
  ForEachElement(a, [&](const Variant& v) { out.push_back(v); });
  return out;
}

inline std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// A path when the first "." lies after the first and before the last character.
inline bool IsDottedPath(std::string_view name) {
  const size_t dot = name.find('.');
  return dot != std::string_view::npos && dot > 0 && dot + 1 < name.size();
}

}  // namespace packet_detail
}  // namespace vt

#endif  // VT_PACKETS_PACKET_INTERNAL_H_
