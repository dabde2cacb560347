// TValue: a value together with its static type, the small reflective value
// that typed calls and object adapters hand to packets (PutValues,
// NewPacketOfValues, AsTValue). It covers the types those callers use:
// Booleans, enumerations by ordinal, integers, floats, date-times, text,
// Variants, packets, records as bytes and arrays of these.
//
// Thread safety: a value type; instances are not shared.
#ifndef VT_PACKETS_TYPED_VALUE_H_
#define VT_PACKETS_TYPED_VALUE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "common/lib/variant.h"

namespace vt {

class IPacket;

class TValue {
 public:
  enum class Kind : uint8_t {
    kEmpty,
    kBoolean,
    kEnum,      // ordinal of an enumeration (type name kept)
    kByte,      // 8-bit unsigned
    kInteger,   // 32-bit signed
    kCardinal,  // 32-bit unsigned
    kInt64,
    kUInt64,
    kFloat,
    kDateTime,
    kString,   // UTF-8
    kVariant,  // any Variant, held as is
    kPacket,   // an IPacket reference (may be null)
    kRecord,   // the bytes of a plain record
    kArray,    // elements of kind ElementKind()
  };

  TValue() = default;
  static TValue FromBool(bool v);
  static TValue FromEnum(int64_t ordinal, std::string type_name);
  static TValue FromByte(uint8_t v);
  static TValue FromInt(int32_t v);
  static TValue FromCardinal(uint32_t v);
  static TValue FromInt64(int64_t v);
  static TValue FromUInt64(uint64_t v);
  static TValue FromFloat(double v);
  static TValue FromDateTime(double v);
  static TValue FromString(std::string utf8);
  static TValue FromVariant(Variant v);
  static TValue FromPacket(const RefPtr<IPacket>& p);
  static TValue FromRecord(std::vector<uint8_t> bytes);
  static TValue FromArray(Kind element_kind, std::vector<TValue> elements);

  Kind GetKind() const noexcept { return kind_; }
  bool IsEmpty() const noexcept { return kind_ == Kind::kEmpty; }
  Kind ElementKind() const noexcept { return elem_kind_; }
  const std::string& TypeName() const noexcept { return text_; }  // of an enumeration

  bool AsBool() const { return i64_ != 0; }
  int64_t AsOrdinal() const { return i64_; }
  uint64_t AsUInt64() const { return static_cast<uint64_t>(i64_); }
  double AsFloat() const { return d_; }
  const std::string& AsString() const { return text_; }
  const Variant& AsVariant() const { return var_; }
  RefPtr<IPacket> AsPacket() const;
  const std::vector<uint8_t>& RecordBytes() const { return bytes_; }
  const std::vector<TValue>& Elements() const { return items_; }

 private:
  Kind kind_ = Kind::kEmpty;
  Kind elem_kind_ = Kind::kEmpty;
  int64_t i64_ = 0;
  double d_ = 0;
  std::string text_;
  Variant var_;  // kVariant, and the packet of kPacket as a Packet value
  std::vector<uint8_t> bytes_;
  std::vector<TValue> items_;
};

}  // namespace vt

#endif  // VT_PACKETS_TYPED_VALUE_H_
