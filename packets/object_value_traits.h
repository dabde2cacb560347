// How each C++ type of a registered property travels in a packet (see
// object_registry.h): ValueTraits<T>::ToVariant and FromVariant, for bool,
// integers, enumerations, float, double, TDateTime, std::string (UTF-8),
// Variant, PacketPtr and std::vector of these. Any other type is a
// compile-time error. FromVariant throws VariantError for a value that does
// not convert.
//
// Thread safety: stateless.
#ifndef VT_PACKETS_OBJECT_VALUE_TRAITS_H_
#define VT_PACKETS_OBJECT_VALUE_TRAITS_H_

#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "common/lib/variant.h"
#include "packets/packet.h"

namespace vt {

// A date-time: days since 1899-12-30, the fraction being the time of day.
struct TDateTime {
  double Value = 0;
  bool operator==(const TDateTime&) const = default;
};

// What kind of value a value property holds (declared defaults, adders).
enum class ValueKind : uint8_t { kOther, kBoolean, kEnum, kInteger, kFloat, kString, kPacket };

namespace object_registry_detail {

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

[[noreturn]] void ThrowNoPacket();
Variant ClonedPacketValue(const PacketPtr& p);
PacketPtr ClonedPacketOf(const Variant& v);
// Elements of a value written to an array property: an array's elements, or
// the value itself as the only one.
std::vector<Variant> ElementsForArray(const Variant& v);
int64_t CheckedEnumValue(const Variant& v, int64_t lo, int64_t hi);

}  // namespace object_registry_detail

template <class T, class Enable = void>
struct ValueTraits {
  static_assert(object_registry_detail::kAlwaysFalse<T>,
                "this property type cannot travel in a packet: use bool, an integer, an "
                "enumeration, float, double, TDateTime, std::string, Variant, PacketPtr, a "
                "std::vector of these, or a registered class");
};

template <>
struct ValueTraits<bool> {
  static constexpr ValueKind kKind = ValueKind::kBoolean;
  static Variant ToVariant(bool v) { return Variant(v); }
  static bool FromVariant(const Variant& v) { return v.ToBool(); }
  static const char* Name() { return "Boolean"; }
};

template <class T>
struct ValueTraits<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                       !std::is_same_v<T, char>>> {
  static constexpr ValueKind kKind = ValueKind::kInteger;
  static Variant ToVariant(T v) { return Variant(v); }
  static T FromVariant(const Variant& v) {
    // Integers keep their low bits, as the value conversions do.
    if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8)
      return static_cast<T>(v.ToUInt64());
    else if constexpr (sizeof(T) > 4)
      return static_cast<T>(v.ToInt64());
    else if constexpr (std::is_unsigned_v<T> && sizeof(T) == 4)
      return static_cast<T>(v.ToUInt32());
    else
      return static_cast<T>(v.ToInt32());
  }
  static const char* Name() { return sizeof(T) > 4 ? "Int64" : "Integer"; }
};

template <class T>
struct ValueTraits<T, std::enable_if_t<std::is_enum_v<T>>> {
  using U = std::underlying_type_t<T>;
  static constexpr ValueKind kKind = ValueKind::kEnum;
  static Variant ToVariant(T v) { return Variant(static_cast<int64_t>(v)); }
  static T FromVariant(const Variant& v) {
    // A value from a peer must fit the enumeration's underlying type.
    return static_cast<T>(object_registry_detail::CheckedEnumValue(
        v, static_cast<int64_t>(std::numeric_limits<U>::min()),
        std::numeric_limits<U>::max() > static_cast<uint64_t>(INT64_MAX)
            ? INT64_MAX
            : static_cast<int64_t>(std::numeric_limits<U>::max())));
  }
  static const char* Name() { return "Enumeration"; }
};

template <class T>
struct ValueTraits<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static constexpr ValueKind kKind = ValueKind::kFloat;
  static Variant ToVariant(T v) { return Variant(static_cast<double>(v)); }
  static T FromVariant(const Variant& v) { return static_cast<T>(v.ToDouble()); }
  static const char* Name() { return "Double"; }
};

template <>
struct ValueTraits<TDateTime> {
  static constexpr ValueKind kKind = ValueKind::kFloat;
  static Variant ToVariant(TDateTime v) { return Variant::FromDate(v.Value); }
  static TDateTime FromVariant(const Variant& v) {
    return TDateTime{v.IsNull() ? 0.0 : v.ToDouble()};
  }
  static const char* Name() { return "TDateTime"; }
};

template <>
struct ValueTraits<std::string> {
  static constexpr ValueKind kKind = ValueKind::kString;
  static Variant ToVariant(const std::string& v) { return Variant(v); }
  static std::string FromVariant(const Variant& v) { return v.ToString(); }
  static const char* Name() { return "string"; }
};

template <>
struct ValueTraits<Variant> {
  static constexpr ValueKind kKind = ValueKind::kOther;
  static Variant ToVariant(const Variant& v) { return v; }
  static Variant FromVariant(const Variant& v) { return v; }
  static const char* Name() { return "Variant"; }
};

template <>
struct ValueTraits<PacketPtr> {
  static constexpr ValueKind kKind = ValueKind::kPacket;
  // The object keeps its own packet: copies both ways.
  static Variant ToVariant(const PacketPtr& v) {
    return object_registry_detail::ClonedPacketValue(v);
  }
  static PacketPtr FromVariant(const Variant& v) {
    return object_registry_detail::ClonedPacketOf(v);
  }
  static const char* Name() { return "IPacket"; }
};

template <class T, class A>
struct ValueTraits<std::vector<T, A>, std::enable_if_t<!std::is_same_v<T, bool>>> {
  using Elem = ValueTraits<T>;
  static constexpr ValueKind kKind = ValueKind::kOther;
  static Variant ToVariant(const std::vector<T, A>& v) {
    uint16_t elem = kVarVariant;
    if constexpr (std::is_same_v<T, std::string>)
      elem = kVarOleStr;
    else if constexpr (std::is_same_v<T, uint8_t>)
      elem = kVarByte;
    else if constexpr (std::is_same_v<T, int32_t>)
      elem = kVarInteger;
    Variant a = Variant::MakeArray(elem, v.size());
    VarArray* arr = a.MutableArray();
    for (size_t i = 0; i < v.size(); ++i) arr->Set(i, Elem::ToVariant(v[i]));
    return a;
  }
  static std::vector<T, A> FromVariant(const Variant& v) {
    std::vector<T, A> out;
    for (const Variant& e : object_registry_detail::ElementsForArray(v))
      out.push_back(Elem::FromVariant(e));
    return out;
  }
  static const char* Name() { return "array"; }
};

template <class T>
concept PacketValueType = requires(const T& v, const Variant& var) {
  { ValueTraits<T>::ToVariant(v) } -> std::same_as<Variant>;
  { ValueTraits<T>::FromVariant(var) } -> std::convertible_to<T>;
};

}  // namespace vt

#endif  // VT_PACKETS_OBJECT_VALUE_TRAITS_H_
