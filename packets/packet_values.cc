// Conversions of values: packets from and to variants, deep copies, and
// the reflective values (TValue) of the object adapter.
#include <cstring>

#include "packets/packet.h"
#include "packets/packet_internal.h"

namespace vt {

using packet_detail::ElementsOf;
using packet_detail::ForEachElement;
using packet_detail::Obj;

namespace {

// Declared ahead because CloneStored and ClonePacketObject recurse into each other through
// CloneValue.
IPacket* ClonePacketObject(IPacket* p);

// A cloned packet comes back in packet-variant form and is rewrapped with PacketAsUnknown, the
// form in which packets are pushed into items elsewhere.
inline Variant CloneStored(const Variant& v) {
  Variant c = CloneValue(v);
  if (IPacket* p = c.Type() == kVarPacket ? PacketOfValue(c) : nullptr) return PacketAsUnknown(p);
  return c;
}

// Deep copy of every item. IsProperty decides the class, so property packets are copied as
// TPropertyPacket with the same type name.
IPacket* ClonePacketObject(IPacket* p) {
  TReadablePacket* src = Obj(p);
  TVariantArray values;
  values.reserve(src->Items().size());
  for (const Variant& v : src->Items()) values.push_back(CloneStored(v));
  if (p->IsProperty()) {
    auto* c = new TPropertyPacket(src->TypeName());
    c->RawData() = std::move(values);
    return c;
  }
  return new TPacket(src->TypeName(), std::move(values));
}

}  // namespace

// Unlike ClonePacketObject, the top-level copy is always a plain TPacket, even for a property
// packet. Only the items are deep-copied, and a null packet gives null.
PacketPtr ClonePacket(const PacketPtr& packet) {
  if (!packet) return nullptr;
  TReadablePacket* src = Obj(packet.get());
  TVariantArray values;
  values.reserve(src->Items().size());
  for (const Variant& v : src->Items()) values.push_back(CloneStored(v));
  return PacketPtr(new TPacket(src->TypeName(), std::move(values)));
}

// Arrays of variants are rebuilt element by element, and packets are cloned recursively and
// returned as packet variants. Every other value, including arrays of other element types, is
// returned as the same Variant.
Variant CloneValue(const Variant& value) {
  const Variant& v = value.Deref();
  if (v.Type() == (kVarArray | kVarVariant)) {
    const VarArray* a = v.Array();
    Variant r = Variant::MakeArray(kVarVariant, a->Count());
    Variant* out = r.MutableArray()->Items();
    for (size_t i = 0; i < a->Count(); ++i) out[i] = CloneValue(a->Items()[i]);
    return r;
  }
  if (IPacket* p = PacketOfValue(v)) {
    IPacket* c = ClonePacketObject(p);
    return PacketAsValue(c);
  }
  return v;
}

bool IsPacketValue(const Variant& value, PacketPtr& packet) {
  // Only the kind is checked, so a true result can come with a null packet when the value holds no
  // IPacket.
  if (value.Type() == kVarUnknown || value.Type() == kVarPacket) {
    packet = PacketPtr(PacketOfValue(value));
    return true;
  }
  packet = nullptr;
  return false;
}

namespace {

// The packet an array of values makes when its elements form a property list.
PacketPtr PropertyListOfArray(const Variant& v) {
  // The elements are wrapped as a packet, which is kept only when it forms a property list.
  PacketPtr p = NewPacketOfVars(std::string_view(), ElementsOf(v.Array()), true);
  if (p->IsPropertyList()) return p;
  return nullptr;
}

}  // namespace

bool VarIsPacket(const Variant& value) {
  const Variant& v = value.Deref();
  if (PacketOfValue(v)) return true;
  // An array of variants counts as a packet only when its elements form a property list. The trial
  // packet is discarded either way.
  if (v.Type() == (kVarArray | kVarVariant)) return PropertyListOfArray(v) != nullptr;
  return false;
}

// An Unknown value with no interface gives null. Unknown or packet values that hold no IPacket
// give a new empty packet. Any array converts: an array of variants forming a property list
// becomes that list, and any other array becomes a packet on its elements. Other scalars give
// null.
PacketPtr VarToPacket(const Variant& value) {
  const Variant& v = value.Deref();
  switch (v.Type()) {
    case kVarUnknown:
      if (!v.Intf()) return nullptr;
      if (IPacket* p = PacketOfValue(v)) return PacketPtr(p);
      return NewPacket();
    case kVarPacket:
      if (IPacket* p = PacketOfValue(v)) return PacketPtr(p);
      return NewPacket();
    default:
      break;
  }
  if (const VarArray* a = v.Array()) {
    if (a->ElemType() == kVarVariant) {
      if (PacketPtr p = PropertyListOfArray(v)) return p;
    }
    return NewPacketOnArray(std::string_view(), ElementsOf(a));
  }
  return nullptr;
}

bool TryVarAsPacket(const Variant& value, PacketPtr& packet) {
  const Variant& v = value.Deref();
  packet = nullptr;
  // Stricter than VarToPacket. An empty Unknown gives a new packet and true. Unknown or packet
  // values without an IPacket give false, as do scalars and any array that does not form a
  // property list.
  if (v.Type() == kVarUnknown) {
    if (!v.Intf()) {
      packet = NewPacket();
      return true;
    }
    if (IPacket* p = PacketOfValue(v)) {
      packet = PacketPtr(p);
      return true;
    }
    return false;
  }
  if (v.Type() == kVarPacket) {
    if (IPacket* p = PacketOfValue(v)) {
      packet = PacketPtr(p);
      return true;
    }
    return false;
  }
  if (v.Type() == (kVarArray | kVarVariant)) {
    packet = PropertyListOfArray(v);
    return packet != nullptr;
  }
  return false;
}

Variant VarAsPacketVariant(const Variant& value) {
  const Variant& v = value.Deref();
  // Never fails. Packets come back as packet values, any array becomes a packet on its elements,
  // and anything else becomes the single item of a new packet.
  if (IPacket* p = PacketOfValue(v)) return PacketAsValue(p);
  if (const VarArray* a = v.Array())
    return PacketAsValue(NewPacketOnArray({}, ElementsOf(a)).get());
  PacketPtr p = NewPacket();
  p->RawData().push_back(v);
  return PacketAsValue(p.get());
}

PacketPtr TValueToPacket(const TValue& value) {
  PacketPtr p;
  if (value.GetKind() == TValue::Kind::kPacket)
    p = value.AsPacket();
  else if (value.GetKind() == TValue::Kind::kVariant)
    p = VarToPacket(value.AsVariant());
  // Other kinds, and failed conversions, give a new empty packet.
  return p ? p : NewPacket();
}

// ---------------------------------------------------------------------------
// Reflective values

TValue VariantToTValue(const Variant& value) {
  const Variant& v = value.Deref();
  using K = TValue::Kind;
  switch (v.Type()) {
    case kVarEmpty:
      return TValue();
    case kVarNull:
      return TValue::FromVariant(Variant::Null());
    case kVarBoolean:
      return TValue::FromBool(v.RawBool());
    case kVarDate:
      return TValue::FromDateTime(v.RawDouble());
    case kVarSmallint:
    case kVarInteger:
    case kVarShortInt:
    case kVarByte:
    case kVarWord:
      return TValue::FromInt(v.ToInt32());
    case kVarLongWord:
      return TValue::FromCardinal(v.RawU32());
    case kVarInt64:
      return TValue::FromInt64(v.RawI64());
    case kVarUInt64:
      return TValue::FromUInt64(v.RawU64());
    case kVarSingle:
    case kVarDouble:
    case kVarCurrency:
      return TValue::FromFloat(v.ToDouble());
    case kVarOleStr:
    case kVarUString:
    case kVarString:
      return TValue::FromString(v.ToString());
    default:
      break;
  }
  if (IPacket* p = PacketOfValue(v)) return TValue::FromPacket(PacketPtr(p));
  if (const VarArray* a = v.Array()) {
    // Integer, OLE-string and byte arrays become typed TValue arrays read raw. Any other element
    // type becomes a variant array with each element converted recursively.
    K elem = K::kVariant;
    if (a->ElemType() == kVarInteger)
      elem = K::kInteger;
    else if (a->ElemType() == kVarOleStr)
      elem = K::kString;
    else if (a->ElemType() == kVarByte)
      elem = K::kByte;
    std::vector<TValue> items;
    items.reserve(a->Count());
    ForEachElement(a, [&](const Variant& e) {
      switch (elem) {
        case K::kInteger:
          items.push_back(TValue::FromInt(e.RawI32()));
          break;
        case K::kString:
          items.push_back(TValue::FromString(e.ToString()));
          break;
        case K::kByte:
          items.push_back(TValue::FromByte(e.RawU8()));
          break;
        default:
          items.push_back(VariantToTValue(e));
          break;
      }
    });
    return TValue::FromArray(elem, std::move(items));
  }
  // Anything the conversions above do not cover travels as a packet of it.
  PacketPtr p = NewPacket();
  p->RawData().push_back(v);
  return TValue::FromPacket(p);
}

Variant TValueToVariant(const TValue& t) {
  using K = TValue::Kind;
  // Enum, byte, integer, cardinal and Int64 all come from AsOrdinal, narrowed by the cast to each
  // Variant kind's width.
  switch (t.GetKind()) {
    case K::kEmpty:
      return Variant();
    case K::kBoolean:
      return Variant(t.AsBool());
    case K::kEnum:
      return Variant(static_cast<int64_t>(t.AsOrdinal()));
    case K::kByte:
      return Variant(static_cast<uint8_t>(t.AsOrdinal()));
    case K::kInteger:
      return Variant(static_cast<int32_t>(t.AsOrdinal()));
    case K::kCardinal:
      return Variant(static_cast<uint32_t>(t.AsOrdinal()));
    case K::kInt64:
      return Variant(static_cast<int64_t>(t.AsOrdinal()));
    case K::kUInt64:
      return Variant(t.AsUInt64());
    case K::kFloat:
      return Variant(t.AsFloat());
    case K::kDateTime:
      return Variant::FromDate(t.AsFloat());
    case K::kString:
      return Variant(t.AsString());
    case K::kVariant:
      return t.AsVariant();
    case K::kPacket: {
      PacketPtr p = t.AsPacket();
      // A null packet still yields a packet-interface Variant rather than an empty one.
      return p ? PacketAsValue(p.get()) : Variant::FromPacketIntf(nullptr);
    }
    case K::kRecord: {
      // A record becomes a byte array holding a raw copy of its bytes. The copy is skipped for
      // zero bytes.
      Variant a = Variant::MakeArray(kVarByte, t.RecordBytes().size());
      if (!t.RecordBytes().empty())
        std::memcpy(a.MutableArray()->Data(), t.RecordBytes().data(), t.RecordBytes().size());
      return a;
    }
    case K::kArray: {
      const auto& items = t.Elements();
      // Element kinds map back to their Variant types: string to OLE string, integer, byte, and
      // variant otherwise.
      uint16_t elem = kVarVariant;
      if (t.ElementKind() == K::kString)
        elem = kVarOleStr;
      else if (t.ElementKind() == K::kInteger)
        elem = kVarInteger;
      else if (t.ElementKind() == K::kByte)
        elem = kVarByte;
      Variant a = Variant::MakeArray(elem, items.size());
      VarArray* arr = a.MutableArray();
      for (size_t i = 0; i < items.size(); ++i) arr->Set(i, TValueToVariant(items[i]));
      return a;
    }
  }
  // Reached only for kinds no case above handles.
  return Variant();
}

}  // namespace vt
