// Conversions of a Variant to other kinds: numbers, Booleans, text and
// ChangeType.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "common/lib/variant.h"
#include "common/lib/variant_internal.h"
#include "platform/ascii.h"
#include "platform/date_time.h"
#include "platform/text.h"

namespace vt {

using variant_detail::kTwo63;
using variant_detail::kTwo64;
using variant_detail::RoundHalfEven;
using variant_detail::StoredDouble;
using variant_detail::ThrowCast;
using variant_detail::ThrowOverflow;

namespace {

// Rounds half to even before the range check, so 2.5 gives 2 and 3.5 gives 4. NaN fails both
// comparisons and throws overflow. The allowed range is [-2^63, 2^63).
int64_t DoubleToInt64(double d, uint16_t from, std::string_view to) {
  const double r = RoundHalfEven(d);
  if (!(r >= -kTwo63 && r < kTwo63)) ThrowOverflow(from, to);
  return static_cast<int64_t>(r);
}

// Currency scaled value rounded to whole units, halves to even.
int64_t CurrencyToInt64(int64_t scaled) {
  // C++ division truncates toward zero, and the remainder carries the sign of scaled. For 35000,
  // q=3 and r=5000 with q odd, giving 4. For -25000, q=-2 and r=-5000 with q even, which stays -2.
  int64_t q = scaled / 10000;
  const int64_t r = scaled % 10000;
  if (r > 5000 || (r == 5000 && (q & 1)))
    ++q;
  else if (r < -5000 || (r == -5000 && (q & 1)))
    --q;
  return q;
}

// Only space, tab, CR and LF are stripped, at both ends; inner blanks make the text fail to parse.
std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Reads s as a number: integer text (decimal, or hex after "$" or "0x") as an
// integer, anything else that reads as a float as a Double. Returns false
// when the text is no number.
struct ParsedNumber {
  // When is_int is set, u holds the value if is_unsigned is also set, and i otherwise. When is_int
  // is clear, d holds it.
  bool is_int = false;
  bool is_unsigned = false;  // integer above INT64_MAX
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};

// An optional sign comes first, then "$" or "0x" selects hex. "0x" needs at least one digit after
// it; bare "0x" is tried as decimal and then fails.
bool ParseNumber(std::string_view text, ParsedNumber& out) {
  std::string_view s = TrimSpaces(text);
  if (s.empty()) return false;
  bool neg = false;
  std::string_view body = s;
  if (body.front() == '-' || body.front() == '+') {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return false;
  int base = 10;
  if (body.front() == '$') {
    base = 16;
    body.remove_prefix(1);
  } else if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    base = 16;
    body.remove_prefix(2);
  }
  if (body.empty()) return false;
  uint64_t mag = 0;
  // The unsigned from_chars takes no sign, so "--5" fails. The whole body must be consumed.
  // Decimal text that overflows uint64 falls through to the float reading.
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), mag, base);
  if (ec == std::errc() && p == body.data() + body.size()) {
    out.is_int = true;
    if (neg) {
      // Negative magnitudes up to 2^63 fit INT64_MIN. "-9223372036854775809" and beyond become a
      // negative Double instead.
      if (mag > static_cast<uint64_t>(INT64_MAX) + 1) {
        out.is_int = false;
        out.d = -static_cast<double>(mag);
        return true;
      }
      // The subtraction wraps in unsigned arithmetic, and the cast gives the negative value: mag 5
      // gives -5.
      out.i = static_cast<int64_t>(0 - mag);
    } else if (mag > static_cast<uint64_t>(INT64_MAX)) {
      out.is_unsigned = true;
      out.u = mag;
    } else {
      out.i = static_cast<int64_t>(mag);
    }
    return true;
  }
  // Hex text that is not a whole integer is never read as a float.
  if (base != 10) return false;
  // Floats: digits, optional fraction, optional exponent; no inf/nan words.
  const char c0 = body.front();
  // Requiring a digit or '.' first rejects "inf" and "nan", which from_chars would accept.
  if (!((c0 >= '0' && c0 <= '9') || c0 == '.')) return false;
  double d = 0;
  auto [q, ec2] =
      std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
  if (q != body.data() + body.size()) return false;
  if (ec2 == std::errc::result_out_of_range) {
    // Tiny magnitudes read as 0; huge ones are not numbers we can hold.
    if (std::fabs(d) > 1) return false;
    d = 0;
  } else if (ec2 != std::errc()) {
    return false;
  }
  // The sign was removed before parsing, so it is applied here.
  out.d = neg ? -d : d;
  return true;
}

// String bytes are parsed as they are, while OleStr and UString are first turned into UTF-8. A
// failure throws a cast error naming the source kind and `to`.
ParsedNumber ParseOrThrow(const Variant& v, std::string_view to) {
  ParsedNumber n;
  std::string text = v.Type() == kVarString ? std::string(v.AnsiView()) : Utf16ToUtf8(v.WideView());
  if (!ParseNumber(text, n)) ThrowCast(v.Type(), to);
  return n;
}

// Packet and non-null Unknown values convert through this text, so numeric conversions of them
// succeed only when the text reads as a number.
std::string IntfText(const Variant& v) { return GetVarIntfTextFunc()(v.Intf()); }

// The magnitude is taken as unsigned so that INT64_MIN works. Trailing zeros of the four-digit
// fraction are dropped: 12500 gives "1.25", -50 gives "-0.005", and 30000 gives "3".
std::string CurrencyText(int64_t scaled) {
  const bool neg = scaled < 0;
  const uint64_t mag = neg ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
  std::string s = (neg ? "-" : "") + std::to_string(mag / 10000);
  uint64_t frac = mag % 10000;
  if (frac) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%04u", static_cast<unsigned>(frac));
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    s += f;
  }
  return s;
}

std::string DateText(double dt) {
  // Outside the years 1 to 9999 there is no calendar form; the number stands.
  if (!(dt >= -693593.0 && dt < 2958466.0)) return FormatFloatGeneral(dt, 15);
  const CivilTime t = DecodeDateTime(dt);
  char buf[64];
  // A zero whole part always takes the time-only form, even at midnight. Milliseconds are never
  // printed.
  const bool has_date = std::trunc(dt) != 0;
  const bool has_time = t.hour || t.minute || t.second || t.millisecond;
  if (has_date && !has_time) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
  } else if (!has_date) {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
  }
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------
// Conversions.

int64_t Variant::ToInt64() const {
  // UInt64 above INT64_MAX wraps to a negative value. Boolean true gives -1.
  const Variant& v = Deref();
  switch (v.type_) {
    case kVarEmpty:
      return 0;
    case kVarSmallint:
      return v.u_.i16;
    case kVarInteger:
      return v.u_.i32;
    case kVarShortInt:
      return v.u_.i8;
    case kVarByte:
      return v.u_.u8;
    case kVarWord:
      return v.u_.u16;
    case kVarLongWord:
      return v.u_.u32;
    case kVarInt64:
      return v.u_.i64;
    case kVarUInt64:
      return static_cast<int64_t>(v.u_.u64);
    case kVarBoolean:
      return v.u_.b ? -1 : 0;
    case kVarSingle:
      return DoubleToInt64(v.u_.f, v.type_, "Int64");
    case kVarDouble:
    case kVarDate:
      return DoubleToInt64(v.u_.d, v.type_, "Int64");
    case kVarCurrency:
      return CurrencyToInt64(v.u_.i64);
    case kVarOleStr:
    case kVarUString:
    case kVarString: {
      const ParsedNumber n = ParseOrThrow(v, "Int64");
      if (n.is_int) return n.is_unsigned ? static_cast<int64_t>(n.u) : n.i;
      return DoubleToInt64(n.d, v.type_, "Int64");
    }
    case kVarPacket:
    case kVarUnknown:
      // A Packet always converts through its text. An Unknown converts only when it holds an
      // object, and otherwise falls through to the cast error.
      if (v.type_ == kVarPacket || v.u_.intf) return Variant(IntfText(v)).ToInt64();
      [[fallthrough]];
    default:
      // Null, arrays and other kinds without a conversion throw here.
      ThrowCast(v.type_, "Int64");
  }
}

// Integer kinds and integer text keep their low 32 bits: Int64 4294967297 gives 1. Values that
// went through a float must fit, or VariantError is thrown.
int32_t Variant::ToInt32() const {
  const Variant& v = Deref();
  switch (v.type_) {
    case kVarSingle:
    case kVarDouble:
    case kVarDate:
    case kVarCurrency:
    case kVarOleStr:
    case kVarUString:
    case kVarString: {
      // Values that went through a float must fit; integer kinds keep low bits.
      if (v.type_ >= kVarOleStr) {
        const ParsedNumber n = ParseOrThrow(v, "Integer");
        if (n.is_int) return static_cast<int32_t>(n.is_unsigned ? static_cast<int64_t>(n.u) : n.i);
        const int64_t r = DoubleToInt64(n.d, v.type_, "Integer");
        if (r < INT32_MIN || r > INT32_MAX) ThrowOverflow(v.type_, "Integer");
        return static_cast<int32_t>(r);
      }
      const int64_t r = v.ToInt64();
      if (r < INT32_MIN || r > INT32_MAX) ThrowOverflow(v.type_, "Integer");
      return static_cast<int32_t>(r);
    }
    default:
      return static_cast<int32_t>(v.ToInt64());
  }
}

// For example, -1 gives 4294967295, and Int64 2^32+5 gives 5.
uint32_t Variant::ToUInt32() const { return static_cast<uint32_t>(ToInt64()); }

// Doubles in [2^63, 2^64) convert directly. Smaller ones go through Int64, so -1.0 gives 2^64-1.
uint64_t Variant::ToUInt64() const {
  const Variant& v = Deref();
  auto from_double = [&](double d) -> uint64_t {
    const double r = RoundHalfEven(d);
    if (r >= kTwo63 && r < kTwo64) return static_cast<uint64_t>(r);
    if (!(r >= -kTwo63 && r < kTwo63)) ThrowOverflow(v.type_, "UInt64");
    return static_cast<uint64_t>(static_cast<int64_t>(r));
  };
  switch (v.type_) {
    case kVarUInt64:
      return v.u_.u64;
    case kVarSingle:
      return from_double(v.u_.f);
    case kVarDouble:
    case kVarDate:
      return from_double(v.u_.d);
    case kVarOleStr:
    case kVarUString:
    case kVarString: {
      const ParsedNumber n = ParseOrThrow(v, "UInt64");
      if (n.is_int) return n.is_unsigned ? n.u : static_cast<uint64_t>(n.i);
      return from_double(n.d);
    }
    default:
      // Other kinds go through ToInt64, so negative integers wrap.
      return static_cast<uint64_t>(v.ToInt64());
  }
}

// Int64 and UInt64 magnitudes above 2^53 may lose precision in the double.
double Variant::ToDouble() const {
  const Variant& v = Deref();
  switch (v.type_) {
    case kVarEmpty:
      return 0;
    case kVarSmallint:
      return v.u_.i16;
    case kVarInteger:
      return v.u_.i32;
    case kVarShortInt:
      return v.u_.i8;
    case kVarByte:
      return v.u_.u8;
    case kVarWord:
      return v.u_.u16;
    case kVarLongWord:
      return v.u_.u32;
    case kVarInt64:
      return static_cast<double>(v.u_.i64);
    case kVarUInt64:
      return static_cast<double>(v.u_.u64);
    case kVarBoolean:
      return v.u_.b ? -1.0 : 0.0;
    case kVarSingle:
      return v.u_.f;
    case kVarDouble:
    case kVarDate:
      return v.u_.d;
    case kVarCurrency:
      return static_cast<double>(v.u_.i64) / 10000.0;
    case kVarOleStr:
    case kVarUString:
    case kVarString: {
      const ParsedNumber n = ParseOrThrow(v, "Double");
      if (n.is_int) return n.is_unsigned ? static_cast<double>(n.u) : static_cast<double>(n.i);
      return n.d;
    }
    case kVarPacket:
    case kVarUnknown:
      if (v.type_ == kVarPacket || v.u_.intf) return Variant(IntfText(v)).ToDouble();
      [[fallthrough]];
    default:
      ThrowCast(v.type_, "Double");
  }
}

// Floats, Dates and text are scaled through a double: 1.23456 becomes 12345.6, which rounds to
// 12346. Integer kinds are multiplied by 10000, limited to about ±922337203685477 units. Boolean
// true gives -10000.
int64_t Variant::ToCurrencyScaled() const {
  const Variant& v = Deref();
  switch (v.type_) {
    case kVarCurrency:
      return v.u_.i64;
    case kVarEmpty:
      return 0;
    case kVarSingle:
    case kVarDouble:
    case kVarDate:
    case kVarOleStr:
    case kVarUString:
    case kVarString: {
      const double d = v.ToDouble();
      const double scaled = RoundHalfEven(StoredDouble(d * 10000.0));
      if (!(scaled >= -kTwo63 && scaled < kTwo63)) ThrowOverflow(v.type_, "Currency");
      return static_cast<int64_t>(scaled);
    }
    default: {
      // Checked before ToInt64, because a large UInt64 would wrap negative there and slip past the
      // range test.
      if (v.type_ == kVarUInt64 && v.u_.u64 > static_cast<uint64_t>(INT64_MAX) / 10000)
        ThrowOverflow(v.type_, "Currency");
      const int64_t i = v.ToInt64();
      if (i > INT64_MAX / 10000 || i < INT64_MIN / 10000) ThrowOverflow(v.type_, "Currency");
      return i * 10000;
    }
  }
}

bool Variant::ToBool() const {
  const Variant& v = Deref();
  switch (v.type_) {
    case kVarEmpty:
      return false;
    case kVarBoolean:
      return v.u_.b;
    case kVarSingle:
      return v.u_.f != 0;
    case kVarDouble:
    case kVarDate:
      return v.u_.d != 0;
    case kVarOleStr:
    case kVarUString:
    case kVarString: {
      const std::string text(TrimSpaces(v.type_ == kVarString ? std::string(v.AnsiView())
                                                              : Utf16ToUtf8(v.WideView())));
      if (EqualsIgnoreAsciiCase(text, "true")) return true;
      if (EqualsIgnoreAsciiCase(text, "false")) return false;
      return v.ToDouble() != 0;
    }
    case kVarPacket:
    case kVarUnknown:
      if (v.type_ == kVarPacket || v.u_.intf) return Variant(IntfText(v)).ToBool();
      ThrowCast(v.type_, "Boolean");
    case kVarCurrency:
      return v.u_.i64 != 0;
    default:
      // Only the ordinal kinds reach a value here. Null, arrays and the rest throw.
      if (VarTypeIsOrdinal(v.type_)) return v.ToInt64() != 0;
      ThrowCast(v.type_, "Boolean");
  }
}

// Single is printed with 7 significant digits and Double with 15. Boolean gives "True" or "False".
std::string Variant::ToString() const {
  const Variant& v = Deref();
  switch (v.type_) {
    case kVarEmpty:
      return std::string();
    case kVarSmallint:
    case kVarInteger:
    case kVarShortInt:
    case kVarByte:
    case kVarWord:
    case kVarLongWord:
    case kVarInt64:
      return std::to_string(v.ToInt64());
    case kVarUInt64:
      return std::to_string(v.u_.u64);
    case kVarBoolean:
      return v.u_.b ? "True" : "False";
    case kVarSingle:
      return FormatFloatGeneral(v.u_.f, 7);
    case kVarDouble:
      return FormatFloatGeneral(v.u_.d, 15);
    case kVarCurrency:
      return CurrencyText(v.u_.i64);
    case kVarDate:
      return DateText(v.u_.d);
    case kVarOleStr:
    case kVarUString:
      return Utf16ToUtf8(v.WideView());
    case kVarString:
      return std::string(v.AnsiView());
    case kVarPacket:
    case kVarUnknown:
      if (v.type_ == kVarPacket || v.u_.intf) return IntfText(v);
      [[fallthrough]];
    default:
      ThrowCast(v.type_, "String");
  }
}

// Wide text is copied without conversion. Any other kind goes through its UTF-8 text, so Null
// throws.
std::u16string Variant::ToU16String() const {
  const Variant& v = Deref();
  if (v.type_ == kVarOleStr || v.type_ == kVarUString) return std::u16string(v.WideView());
  return Utf8ToUtf16(v.ToString());
}

// The same kind returns a copy that shares the body. For an array target, each element is read by
// Get and converted by Set: Integer 300 in a Variant array becomes 44 under 0x2011. A failing
// element throws and discards the partial result.
Variant Variant::ChangeType(uint16_t type) const {
  const Variant& v = Deref();
  if (v.type_ == type) return v;
  if (type & kVarArray) {
    const VarArray* a = v.Array();
    if (!a) ThrowCast(v.type_, VarTypeName(type));
    Variant r = MakeArray(type & kVarTypeMask, a->Count());
    VarArray* ra = r.MutableArray();
    for (size_t i = 0; i < a->Count(); ++i) ra->Set(i, a->Get(i));
    return r;
  }
  // An array cannot become a plain kind.
  if (v.type_ & kVarArray) ThrowCast(v.type_, VarTypeName(type));
  switch (type) {
    case kVarEmpty:
      return Variant();
    case kVarNull:
      return Null();
    case kVarSmallint:
      // The narrow integer kinds keep the low bits of the ToInt32 result.
      return static_cast<int16_t>(v.ToInt32());
    case kVarInteger:
      return v.ToInt32();
    case kVarSingle:
      return v.ToSingle();
    case kVarDouble:
      return v.ToDouble();
    case kVarCurrency:
      return FromCurrencyScaled(v.ToCurrencyScaled());
    case kVarDate:
      return FromDate(v.ToDouble());
    case kVarOleStr:
      return FromOleStr(v.ToU16String());
    case kVarBoolean:
      return v.ToBool();
    case kVarShortInt:
      return static_cast<int8_t>(v.ToInt32());
    case kVarByte:
      return static_cast<uint8_t>(v.ToInt32());
    case kVarWord:
      return static_cast<uint16_t>(v.ToInt32());
    case kVarLongWord:
      return v.ToUInt32();
    case kVarInt64:
      return v.ToInt64();
    case kVarUInt64:
      return v.ToUInt64();
    case kVarString:
      return FromAnsi(v.ToString());
    case kVarUString:
      return Variant(v.ToU16String());
    // The value is returned as it is, so the result keeps the source's own kind.
    case kVarVariant:
      return v;
    default:
      ThrowCast(v.type_, VarTypeName(type));
  }
}

}  // namespace vt
