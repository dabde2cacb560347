/*
 * Each factory starts from a default, empty TValue, sets the kind and fills one storage field:
 * i64_ for Booleans, enumerations and integers of every width, d_ for floats and date-times, text_
 * for strings and enumeration type names, var_ for Variants and packets, bytes_ for records and
 * items_ for arrays. Every other field keeps its default. Readers pick the field by kind, so a
 * value read through an accessor that does not match its kind returns that default.
 */
#include "packets/typed_value.h"

#include "packets/packet.h"

namespace vt {

TValue TValue::FromBool(bool v) {
  TValue t;
  t.kind_ = Kind::kBoolean;
  t.i64_ = v ? 1 : 0;
  return t;
}

TValue TValue::FromEnum(int64_t ordinal, std::string type_name) {
  TValue t;
  t.kind_ = Kind::kEnum;
  t.i64_ = ordinal;
  // The type name shares text_ with strings; TypeName and AsString both read it.
  t.text_ = std::move(type_name);
  return t;
}

TValue TValue::FromByte(uint8_t v) {
  TValue t;
  t.kind_ = Kind::kByte;
  t.i64_ = v;
  return t;
}

TValue TValue::FromInt(int32_t v) {
  TValue t;
  t.kind_ = Kind::kInteger;
  t.i64_ = v;
  return t;
}

TValue TValue::FromCardinal(uint32_t v) {
  TValue t;
  t.kind_ = Kind::kCardinal;
  t.i64_ = v;
  return t;
}

TValue TValue::FromInt64(int64_t v) {
  TValue t;
  t.kind_ = Kind::kInt64;
  t.i64_ = v;
  return t;
}

TValue TValue::FromUInt64(uint64_t v) {
  TValue t;
  t.kind_ = Kind::kUInt64;
  // The cast keeps the bits and AsUInt64 casts back, so 2^64-1 is stored as -1 and read back
  // unchanged.
  t.i64_ = static_cast<int64_t>(v);
  return t;
}

TValue TValue::FromFloat(double v) {
  TValue t;
  t.kind_ = Kind::kFloat;
  t.d_ = v;
  return t;
}

TValue TValue::FromDateTime(double v) {
  TValue t;
  t.kind_ = Kind::kDateTime;
  t.d_ = v;
  return t;
}

TValue TValue::FromString(std::string utf8) {
  TValue t;
  t.kind_ = Kind::kString;
  t.text_ = std::move(utf8);
  return t;
}

TValue TValue::FromVariant(Variant v) {
  TValue t;
  t.kind_ = Kind::kVariant;
  t.var_ = std::move(v);
  return t;
}

TValue TValue::FromPacket(const RefPtr<IPacket>& p) {
  TValue t;
  t.kind_ = Kind::kPacket;
  // A null packet leaves var_ empty while the kind is still kPacket.
  if (p) t.var_ = PacketAsValue(p.get());
  return t;
}

TValue TValue::FromRecord(std::vector<uint8_t> bytes) {
  TValue t;
  t.kind_ = Kind::kRecord;
  t.bytes_ = std::move(bytes);
  return t;
}

TValue TValue::FromArray(Kind element_kind, std::vector<TValue> elements) {
  TValue t;
  t.kind_ = Kind::kArray;
  t.elem_kind_ = element_kind;
  t.items_ = std::move(elements);
  return t;
}

RefPtr<IPacket> TValue::AsPacket() const {
  // kVariant is accepted too, so a Variant that holds a packet value yields it; every other kind
  // gives null.
  if (kind_ == Kind::kPacket || kind_ == Kind::kVariant)
    return RefPtr<IPacket>(PacketOfValue(var_));
  return nullptr;
}

}  // namespace vt
