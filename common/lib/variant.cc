#include "common/lib/variant.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "platform/ascii.h"
#include "platform/date_time.h"
#include "platform/text.h"

namespace vt {
namespace {

// Text bodies: made once, counted, freed with the last reference.
template <class Ch>
struct StrBody : variant_detail::StrBody<Ch> {
  static size_t BytesFor(size_t n) { return sizeof(StrBody) + (n + 1) * sizeof(Ch); }
  static StrBody* Make(const Ch* s, size_t n) {
    if (n > 0x7FFFFFF0u) throw std::length_error("string too long");
    void* mem = variant_detail::SmallAlloc(BytesFor(n));
    auto* b = new (mem) StrBody;
    b->refs.store(1, std::memory_order_relaxed);
    b->len = static_cast<uint32_t>(n);
    if (n) std::memcpy(b->chars(), s, n * sizeof(Ch));
    b->chars()[n] = Ch();
    return b;
  }
  void AddRef() { this->refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    // The only holder needs no atomic decrement: nobody else can add one.
    if (this->refs.load(std::memory_order_acquire) == 1 ||
        this->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      const size_t bytes = BytesFor(this->len);
      this->~StrBody();
      variant_detail::SmallFree(this, bytes);
    }
  }
};
static_assert(sizeof(StrBody<char16_t>) == sizeof(variant_detail::StrBody<char16_t>));
using WideBody = StrBody<char16_t>;
using AnsiBody = StrBody<char>;

std::string PacketTextDefault(IInterface*) { return "<Packet>"; }
std::atomic<VarIntfTextFunc> g_intf_text{&PacketTextDefault};

[[noreturn]] void ThrowCast(uint16_t from, std::string_view to) {
  throw EVariantError("Invalid value conversion: " + VarTypeName(from) + " to " + std::string(to));
}
[[noreturn]] void ThrowOverflow(uint16_t from, std::string_view to) {
  throw EVariantError("Value out of range converting " + VarTypeName(from) + " to " +
                      std::string(to));
}

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// Round to nearest, halves to even, independent of the FPU's current mode.
double RoundHalfEven(double d) {
  const double r = std::round(d);  // halves away from zero
  if (std::fabs(d - std::trunc(d)) == 0.5) {
    return 2.0 * std::round(d / 2.0);
  }
  return r;
}

// A product rounded to a double. x87 code (the 32-bit Windows build) keeps
// intermediate results in 80 bits, which moves a product that should be
// exactly n + 0.5 off the half and changes how it rounds.
double StoredDouble(double x) {
  volatile double v = x;
  return v;
}

int64_t DoubleToInt64(double d, uint16_t from, std::string_view to) {
  const double r = RoundHalfEven(d);
  if (!(r >= -kTwo63 && r < kTwo63)) ThrowOverflow(from, to);
  return static_cast<int64_t>(r);
}

// Currency scaled value rounded to whole units, halves to even.
int64_t CurrencyToInt64(int64_t scaled) {
  int64_t q = scaled / 10000;
  const int64_t r = scaled % 10000;
  if (r > 5000 || (r == 5000 && (q & 1)))
    ++q;
  else if (r < -5000 || (r == -5000 && (q & 1)))
    --q;
  return q;
}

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
  bool is_int = false;
  bool is_unsigned = false;  // integer above INT64_MAX
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};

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
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), mag, base);
  if (ec == std::errc() && p == body.data() + body.size()) {
    out.is_int = true;
    if (neg) {
      if (mag > static_cast<uint64_t>(INT64_MAX) + 1) {
        out.is_int = false;
        out.d = -static_cast<double>(mag);
        return true;
      }
      out.i = static_cast<int64_t>(0 - mag);
    } else if (mag > static_cast<uint64_t>(INT64_MAX)) {
      out.is_unsigned = true;
      out.u = mag;
    } else {
      out.i = static_cast<int64_t>(mag);
    }
    return true;
  }
  if (base != 10) return false;
  // Floats: digits, optional fraction, optional exponent; no inf/nan words.
  const char c0 = body.front();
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
  out.d = neg ? -d : d;
  return true;
}

ParsedNumber ParseOrThrow(const Variant& v, std::string_view to) {
  ParsedNumber n;
  std::string text = v.Type() == varString ? std::string(v.AnsiView()) : Utf16ToUtf8(v.WideView());
  if (!ParseNumber(text, n)) ThrowCast(v.Type(), to);
  return n;
}

std::string IntfText(const Variant& v) {
  VarIntfTextFunc f = g_intf_text.load(std::memory_order_acquire);
  return f ? f(v.Intf()) : PacketTextDefault(v.Intf());
}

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

std::string VarTypeName(uint16_t type) {
  if (type & varByRef) return "ByRef " + VarTypeName(type & ~varByRef);
  if (type & varArray) return "Array of " + VarTypeName(type & varTypeMask);
  switch (type) {
    case varEmpty:
      return "Empty";
    case varNull:
      return "Null";
    case varSmallint:
      return "SmallInt";
    case varInteger:
      return "Integer";
    case varSingle:
      return "Single";
    case varDouble:
      return "Double";
    case varCurrency:
      return "Currency";
    case varDate:
      return "Date";
    case varOleStr:
      return "OleStr";
    case varBoolean:
      return "Boolean";
    case varVariant:
      return "Variant";
    case varUnknown:
      return "Unknown";
    case varShortInt:
      return "ShortInt";
    case varByte:
      return "Byte";
    case varWord:
      return "Word";
    case varLongWord:
      return "LongWord";
    case varInt64:
      return "Int64";
    case varUInt64:
      return "UInt64";
    case varString:
      return "String";
    case varUString:
      return "UString";
    case varPacket:
      return "Packet";
    default: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "$%X", type);
      return buf;
    }
  }
}

bool VarTypeIsArrayElement(uint16_t t) {
  return (t >= varSmallint && t <= varOleStr) || t == varBoolean || t == varVariant ||
         (t >= varShortInt && t <= varUInt64);
}

size_t VarArrayElementSize(uint16_t elem) {
  switch (elem) {
    case varShortInt:
    case varByte:
      return 1;
    case varSmallint:
    case varWord:
    case varBoolean:
      return 2;
    case varInteger:
    case varLongWord:
    case varSingle:
      return 4;
    case varDouble:
    case varCurrency:
    case varDate:
    case varInt64:
    case varUInt64:
      return 8;
    default:
      return 0;
  }
}

void SetVarIntfTextFunc(VarIntfTextFunc func) noexcept {
  g_intf_text.store(func ? func : &PacketTextDefault, std::memory_order_release);
}
VarIntfTextFunc GetVarIntfTextFunc() noexcept {
  return g_intf_text.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------
// Lifetime.

void Variant::AddRefBody() const noexcept {
  switch (type_) {
    case varOleStr:
    case varUString:
      if (u_.body) static_cast<WideBody*>(u_.body)->AddRef();
      return;
    case varString:
      if (u_.body) static_cast<AnsiBody*>(u_.body)->AddRef();
      return;
    case varUnknown:
    case varPacket:
      if (u_.intf) u_.intf->AddRef();
      return;
    default:
      if ((type_ & varArray) && !(type_ & varByRef))
        static_cast<VarArray*>(u_.body)->refs_.fetch_add(1, std::memory_order_relaxed);
      return;
  }
}

void Variant::Release() noexcept {
  switch (type_) {
    case varOleStr:
    case varUString:
      if (u_.body) static_cast<WideBody*>(u_.body)->Release();
      break;
    case varString:
      if (u_.body) static_cast<AnsiBody*>(u_.body)->Release();
      break;
    case varUnknown:
    case varPacket:
      if (u_.intf) u_.intf->Release();
      break;
    default:
      if ((type_ & varArray) && !(type_ & varByRef)) {
        auto* a = static_cast<VarArray*>(u_.body);
        if (a->refs_.load(std::memory_order_acquire) == 1 ||
            a->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
          VarArray::Free(a);
        }
      }
      break;
  }
  type_ = varEmpty;
  u_.i64 = 0;
}

Variant::Variant(const Variant& o) noexcept : type_(o.type_), hint_(o.hint_), u_(o.u_) {
  if (Counted(type_)) AddRefBody();
}

Variant& Variant::operator=(const Variant& o) noexcept {
  if (this != &o) {
    if (Counted(o.type_)) o.AddRefBody();
    if (Counted(type_)) Release();
    type_ = o.type_;
    hint_ = o.hint_;
    u_ = o.u_;
  }
  return *this;
}

// ---------------------------------------------------------------------------
// Construction.

Variant::Variant(std::string_view utf8) : type_(varUString) {
  u_.i64 = 0;
  if (utf8.empty()) return;
  if (utf8.size() > 0x7FFFFFF0u) throw std::length_error("string too long");
  // ASCII text, the usual case, widens in one pass; anything else is decoded.
  const size_t bytes = WideBody::BytesFor(utf8.size());
  auto* b = new (variant_detail::SmallAlloc(bytes)) WideBody;
  char16_t* out = b->chars();
  const size_t i = WidenAscii(utf8.data(), utf8.size(), out);
  if (i == utf8.size()) {
    b->refs.store(1, std::memory_order_relaxed);
    b->len = static_cast<uint32_t>(i);
    out[i] = 0;
    u_.body = b;
    return;
  }
  b->~WideBody();
  variant_detail::SmallFree(b, bytes);
  const std::u16string w = Utf8ToUtf16(utf8);
  u_.body = WideBody::Make(w.data(), w.size());
}

Variant::Variant(std::u16string_view utf16) : type_(varUString) {
  u_.i64 = 0;
  if (!utf16.empty()) u_.body = WideBody::Make(utf16.data(), utf16.size());
}

Variant Variant::FromCurrencyScaled(int64_t scaled) noexcept {
  Variant v;
  v.type_ = varCurrency;
  v.u_.i64 = scaled;
  return v;
}

Variant Variant::FromCurrency(double value) {
  const double scaled = RoundHalfEven(StoredDouble(value * 10000.0));
  if (!(scaled >= -kTwo63 && scaled < kTwo63)) ThrowOverflow(varDouble, "Currency");
  return FromCurrencyScaled(static_cast<int64_t>(scaled));
}

Variant Variant::FromDate(double date_time) noexcept {
  Variant v;
  v.type_ = varDate;
  v.u_.d = date_time;
  return v;
}

Variant Variant::FromOleStr(std::u16string_view utf16) {
  Variant v(utf16);
  v.type_ = varOleStr;
  return v;
}

Variant Variant::FromAnsi(std::string_view bytes) {
  Variant v;
  v.type_ = varString;
  if (!bytes.empty()) v.u_.body = AnsiBody::Make(bytes.data(), bytes.size());
  return v;
}

Variant Variant::FromUnknown(IInterface* intf, uint8_t hint) noexcept {
  Variant v;
  v.type_ = varUnknown;
  v.hint_ = hint;
  v.u_.intf = intf;
  if (intf) intf->AddRef();
  return v;
}

Variant Variant::FromPacketIntf(IInterface* intf) noexcept {
  Variant v = FromUnknown(intf, 0);
  v.type_ = varPacket;
  return v;
}

Variant Variant::MakeArray(uint16_t elem, size_t count) {
  if (!VarTypeIsArrayElement(elem))
    throw EVariantError("Invalid array element kind " + VarTypeName(elem));
  Variant v;
  v.u_.body = VarArray::Create(elem, count);
  v.type_ = static_cast<uint16_t>(varArray | elem);
  return v;
}

Variant Variant::ArrayOf(std::initializer_list<Variant> elements) {
  Variant v = MakeArray(varVariant, elements.size());
  Variant* items = static_cast<VarArray*>(v.u_.body)->Items();
  size_t i = 0;
  for (const Variant& e : elements) items[i++] = e;
  return v;
}

Variant Variant::ByRef(Variant* target) noexcept {
  Variant v;
  v.type_ = varByRef | varVariant;
  v.u_.ref = target;
  return v;
}

// ---------------------------------------------------------------------------
// Access.

VarArray* Variant::MutableArray() {
  Variant& v = const_cast<Variant&>(Deref());
  if (!(v.type_ & varArray)) return nullptr;
  auto* a = static_cast<VarArray*>(v.u_.body);
  if (a->refs_.load(std::memory_order_acquire) != 1) {
    VarArray* copy = a->Clone();
    if (a->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) VarArray::Free(a);
    v.u_.body = copy;
    a = copy;
  }
  return a;
}

// ---------------------------------------------------------------------------
// Conversions.

int64_t Variant::ToInt64() const {
  const Variant& v = Deref();
  switch (v.type_) {
    case varEmpty:
      return 0;
    case varSmallint:
      return v.u_.i16;
    case varInteger:
      return v.u_.i32;
    case varShortInt:
      return v.u_.i8;
    case varByte:
      return v.u_.u8;
    case varWord:
      return v.u_.u16;
    case varLongWord:
      return v.u_.u32;
    case varInt64:
      return v.u_.i64;
    case varUInt64:
      return static_cast<int64_t>(v.u_.u64);
    case varBoolean:
      return v.u_.b ? -1 : 0;
    case varSingle:
      return DoubleToInt64(v.u_.f, v.type_, "Int64");
    case varDouble:
    case varDate:
      return DoubleToInt64(v.u_.d, v.type_, "Int64");
    case varCurrency:
      return CurrencyToInt64(v.u_.i64);
    case varOleStr:
    case varUString:
    case varString: {
      const ParsedNumber n = ParseOrThrow(v, "Int64");
      if (n.is_int) return n.is_unsigned ? static_cast<int64_t>(n.u) : n.i;
      return DoubleToInt64(n.d, v.type_, "Int64");
    }
    case varPacket:
    case varUnknown:
      if (v.type_ == varPacket || v.u_.intf) return Variant(IntfText(v)).ToInt64();
      [[fallthrough]];
    default:
      ThrowCast(v.type_, "Int64");
  }
}

int32_t Variant::ToInt32() const {
  const Variant& v = Deref();
  switch (v.type_) {
    case varSingle:
    case varDouble:
    case varDate:
    case varCurrency:
    case varOleStr:
    case varUString:
    case varString: {
      // Values that went through a float must fit; integer kinds keep low bits.
      if (v.type_ >= varOleStr) {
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

uint32_t Variant::ToUInt32() const { return static_cast<uint32_t>(ToInt64()); }

uint64_t Variant::ToUInt64() const {
  const Variant& v = Deref();
  auto from_double = [&](double d) -> uint64_t {
    const double r = RoundHalfEven(d);
    if (r >= kTwo63 && r < kTwo64) return static_cast<uint64_t>(r);
    if (!(r >= -kTwo63 && r < kTwo63)) ThrowOverflow(v.type_, "UInt64");
    return static_cast<uint64_t>(static_cast<int64_t>(r));
  };
  switch (v.type_) {
    case varUInt64:
      return v.u_.u64;
    case varSingle:
      return from_double(v.u_.f);
    case varDouble:
    case varDate:
      return from_double(v.u_.d);
    case varOleStr:
    case varUString:
    case varString: {
      const ParsedNumber n = ParseOrThrow(v, "UInt64");
      if (n.is_int) return n.is_unsigned ? n.u : static_cast<uint64_t>(n.i);
      return from_double(n.d);
    }
    default:
      return static_cast<uint64_t>(v.ToInt64());
  }
}

double Variant::ToDouble() const {
  const Variant& v = Deref();
  switch (v.type_) {
    case varEmpty:
      return 0;
    case varSmallint:
      return v.u_.i16;
    case varInteger:
      return v.u_.i32;
    case varShortInt:
      return v.u_.i8;
    case varByte:
      return v.u_.u8;
    case varWord:
      return v.u_.u16;
    case varLongWord:
      return v.u_.u32;
    case varInt64:
      return static_cast<double>(v.u_.i64);
    case varUInt64:
      return static_cast<double>(v.u_.u64);
    case varBoolean:
      return v.u_.b ? -1.0 : 0.0;
    case varSingle:
      return v.u_.f;
    case varDouble:
    case varDate:
      return v.u_.d;
    case varCurrency:
      return static_cast<double>(v.u_.i64) / 10000.0;
    case varOleStr:
    case varUString:
    case varString: {
      const ParsedNumber n = ParseOrThrow(v, "Double");
      if (n.is_int) return n.is_unsigned ? static_cast<double>(n.u) : static_cast<double>(n.i);
      return n.d;
    }
    case varPacket:
    case varUnknown:
      if (v.type_ == varPacket || v.u_.intf) return Variant(IntfText(v)).ToDouble();
      [[fallthrough]];
    default:
      ThrowCast(v.type_, "Double");
  }
}

int64_t Variant::ToCurrencyScaled() const {
  const Variant& v = Deref();
  switch (v.type_) {
    case varCurrency:
      return v.u_.i64;
    case varEmpty:
      return 0;
    case varSingle:
    case varDouble:
    case varDate:
    case varOleStr:
    case varUString:
    case varString: {
      const double d = v.ToDouble();
      const double scaled = RoundHalfEven(StoredDouble(d * 10000.0));
      if (!(scaled >= -kTwo63 && scaled < kTwo63)) ThrowOverflow(v.type_, "Currency");
      return static_cast<int64_t>(scaled);
    }
    default: {
      if (v.type_ == varUInt64 && v.u_.u64 > static_cast<uint64_t>(INT64_MAX) / 10000)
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
    case varEmpty:
      return false;
    case varBoolean:
      return v.u_.b;
    case varSingle:
      return v.u_.f != 0;
    case varDouble:
    case varDate:
      return v.u_.d != 0;
    case varOleStr:
    case varUString:
    case varString: {
      const std::string text(
          TrimSpaces(v.type_ == varString ? std::string(v.AnsiView()) : Utf16ToUtf8(v.WideView())));
      if (EqualsIgnoreAsciiCase(text, "true")) return true;
      if (EqualsIgnoreAsciiCase(text, "false")) return false;
      return v.ToDouble() != 0;
    }
    case varPacket:
    case varUnknown:
      if (v.type_ == varPacket || v.u_.intf) return Variant(IntfText(v)).ToBool();
      ThrowCast(v.type_, "Boolean");
    case varCurrency:
      return v.u_.i64 != 0;
    default:
      if (VarTypeIsOrdinal(v.type_)) return v.ToInt64() != 0;
      ThrowCast(v.type_, "Boolean");
  }
}

std::string Variant::ToString() const {
  const Variant& v = Deref();
  switch (v.type_) {
    case varEmpty:
      return std::string();
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
      return std::to_string(v.ToInt64());
    case varUInt64:
      return std::to_string(v.u_.u64);
    case varBoolean:
      return v.u_.b ? "True" : "False";
    case varSingle:
      return FormatFloatGeneral(v.u_.f, 7);
    case varDouble:
      return FormatFloatGeneral(v.u_.d, 15);
    case varCurrency:
      return CurrencyText(v.u_.i64);
    case varDate:
      return DateText(v.u_.d);
    case varOleStr:
    case varUString:
      return Utf16ToUtf8(v.WideView());
    case varString:
      return std::string(v.AnsiView());
    case varPacket:
    case varUnknown:
      if (v.type_ == varPacket || v.u_.intf) return IntfText(v);
      [[fallthrough]];
    default:
      ThrowCast(v.type_, "String");
  }
}

std::u16string Variant::ToU16String() const {
  const Variant& v = Deref();
  if (v.type_ == varOleStr || v.type_ == varUString) return std::u16string(v.WideView());
  return Utf8ToUtf16(v.ToString());
}

Variant Variant::ChangeType(uint16_t type) const {
  const Variant& v = Deref();
  if (v.type_ == type) return v;
  if (type & varArray) {
    const VarArray* a = v.Array();
    if (!a) ThrowCast(v.type_, VarTypeName(type));
    Variant r = MakeArray(type & varTypeMask, a->Count());
    VarArray* ra = r.MutableArray();
    for (size_t i = 0; i < a->Count(); ++i) ra->Set(i, a->Get(i));
    return r;
  }
  if (v.type_ & varArray) ThrowCast(v.type_, VarTypeName(type));
  switch (type) {
    case varEmpty:
      return Variant();
    case varNull:
      return Null();
    case varSmallint:
      return static_cast<int16_t>(v.ToInt32());
    case varInteger:
      return v.ToInt32();
    case varSingle:
      return v.ToSingle();
    case varDouble:
      return v.ToDouble();
    case varCurrency:
      return FromCurrencyScaled(v.ToCurrencyScaled());
    case varDate:
      return FromDate(v.ToDouble());
    case varOleStr:
      return FromOleStr(v.ToU16String());
    case varBoolean:
      return v.ToBool();
    case varShortInt:
      return static_cast<int8_t>(v.ToInt32());
    case varByte:
      return static_cast<uint8_t>(v.ToInt32());
    case varWord:
      return static_cast<uint16_t>(v.ToInt32());
    case varLongWord:
      return v.ToUInt32();
    case varInt64:
      return v.ToInt64();
    case varUInt64:
      return v.ToUInt64();
    case varString:
      return FromAnsi(v.ToString());
    case varUString:
      return Variant(v.ToU16String());
    case varVariant:
      return v;
    default:
      ThrowCast(v.type_, VarTypeName(type));
  }
}

// ---------------------------------------------------------------------------
// Arithmetic.

namespace {

bool IsIntegral(uint16_t t) { return VarTypeIsOrdinal(t); }

Variant AddOrSub(const Variant& a0, const Variant& b0, bool sub) {
  const Variant& a = a0.Deref();
  const Variant& b = b0.Deref();
  if (a.Type() == varNull || b.Type() == varNull) return Variant::Null();
  if (a.IsArray() || b.IsArray()) throw EVariantError("Invalid value operation on arrays");
  if (!sub && VarTypeIsString(a.Type()) && VarTypeIsString(b.Type())) {
    std::u16string s = a.ToU16String();
    s += b.ToU16String();
    return Variant(s);
  }
  uint16_t ta = a.Type(), tb = b.Type();
  if (ta == varEmpty) ta = varInteger;
  if (tb == varEmpty) tb = varInteger;
  if (IsIntegral(ta) && IsIntegral(tb)) {
    const int64_t x = a.ToInt64(), y = b.ToInt64();
    int64_t r;
    const bool overflow = sub ? __builtin_sub_overflow(x, y, &r) : __builtin_add_overflow(x, y, &r);
    if (!overflow) return Variant(r);
    return Variant(sub ? static_cast<double>(x) - static_cast<double>(y)
                       : static_cast<double>(x) + static_cast<double>(y));
  }
  if (ta == varCurrency && tb == varCurrency) {
    int64_t r;
    const bool overflow = sub ? __builtin_sub_overflow(a.RawI64(), b.RawI64(), &r)
                              : __builtin_add_overflow(a.RawI64(), b.RawI64(), &r);
    if (overflow) ThrowOverflow(varCurrency, "Currency");
    return Variant::FromCurrencyScaled(r);
  }
  const double x = a.ToDouble(), y = b.ToDouble();
  const double r = sub ? x - y : x + y;
  if (ta == varDate || tb == varDate) return Variant::FromDate(r);
  return Variant(r);
}

}  // namespace

Variant VarAdd(const Variant& a, const Variant& b) { return AddOrSub(a, b, false); }
Variant VarSub(const Variant& a, const Variant& b) { return AddOrSub(a, b, true); }

}  // namespace vt
