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
#include "platform/thread_exit.h"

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
// Per-thread cache of small blocks.

namespace variant_detail {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUseCache = false;  // let the address sanitizer see every block
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kUseCache = false;
#else
constexpr bool kUseCache = true;
#endif
#else
constexpr bool kUseCache = true;
#endif

// One thread's cache is reached through a plain thread_local pointer; the
// platform's end-of-thread callback empties and frees it (C++ thread_local
// destructors cannot be used: see platform/thread_exit.h).
thread_local bool t_cache_failed = false;

void FlushCache(void* arg) {
  auto* cache = static_cast<BlockCache*>(arg);
  for (size_t c = 0; c < kBlockClasses; ++c) {
    while (FreeBlock* b = cache->heads[c]) {
      cache->heads[c] = b->next;
      ::operator delete(b);
    }
  }
  delete cache;
}

}  // namespace

constinit thread_local BlockCache* t_block_cache = nullptr;

void* SmallAllocSlow(size_t size) {
  const size_t c = size ? (size - 1) / kBlockGranule : 0;
  if (!kUseCache || c >= kBlockClasses) return ::operator new(size);
  // Always the full class size: the block may end up in any thread's cache.
  return ::operator new((c + 1) * kBlockGranule);
}

void SmallFreeSlow(void* p, size_t size) noexcept {
  if (!p) return;
  const size_t c = size ? (size - 1) / kBlockGranule : 0;
  if (kUseCache && c < kBlockClasses && !t_block_cache && !t_cache_failed) {
    auto* cache = new (std::nothrow) BlockCache;
    if (!cache) {
      t_cache_failed = true;
    } else {
      t_block_cache = cache;
      AtThreadExit(&FlushCache, cache);
      SmallFree(p, size);
      return;
    }
  }
  ::operator delete(p);
}

}  // namespace variant_detail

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
// Arrays.

VarArray* VarArray::Create(uint16_t elem, size_t count) {
  auto* a = new (variant_detail::SmallAlloc(sizeof(VarArray))) VarArray;
  a->elem_ = elem;
  a->elem_size_ = VarArrayElementSize(elem);
  const size_t unit = a->elem_size_ ? a->elem_size_ : sizeof(Variant);
  if (count > SIZE_MAX / unit) {
    Free(a);
    throw std::bad_alloc();
  }
  if (count) {
    try {
      a->data_ = variant_detail::SmallAlloc(count * unit);
    } catch (...) {
      Free(a);
      throw;
    }
    if (a->elem_size_) {
      std::memset(a->data_, 0, count * unit);
    } else {
      // Empty values (and empty OleStr elements, which hold no text) are all-zero.
      Variant* items = static_cast<Variant*>(a->data_);
      for (size_t i = 0; i < count; ++i) new (items + i) Variant();
      if (elem == varOleStr) {
        for (size_t i = 0; i < count; ++i) items[i].type_ = varOleStr;
      }
    }
  }
  a->count_ = count;
  return a;
}

void VarArray::Free(VarArray* a) noexcept {
  const size_t unit = a->elem_size_ ? a->elem_size_ : sizeof(Variant);
  if (a->data_) {
    if (!a->elem_size_) {
      Variant* items = static_cast<Variant*>(a->data_);
      for (size_t i = 0; i < a->count_; ++i) items[i].~Variant();
    }
    variant_detail::SmallFree(a->data_, a->count_ * unit);
  }
  a->~VarArray();
  variant_detail::SmallFree(a, sizeof(VarArray));
}

VarArray::~VarArray() = default;

VarArray* VarArray::Clone() const {
  VarArray* c = Create(elem_, count_);
  if (elem_size_) {
    if (count_) std::memcpy(c->data_, data_, count_ * elem_size_);
  } else {
    for (size_t i = 0; i < count_; ++i) c->Items()[i] = Items()[i];
  }
  return c;
}

Variant VarArray::Get(size_t i) const {
  const auto* p = static_cast<const uint8_t*>(data_) + i * elem_size_;
  auto load = [p](auto x) {
    std::memcpy(&x, p, sizeof x);
    return x;
  };
  switch (elem_) {
    case varSmallint:
      return load(int16_t());
    case varInteger:
      return load(int32_t());
    case varSingle:
      return load(float());
    case varDouble:
      return load(double());
    case varCurrency:
      return Variant::FromCurrencyScaled(load(int64_t()));
    case varDate:
      return Variant::FromDate(load(double()));
    case varBoolean:
      return load(int16_t()) != 0;
    case varShortInt:
      return load(int8_t());
    case varByte:
      return load(uint8_t());
    case varWord:
      return load(uint16_t());
    case varLongWord:
      return load(uint32_t());
    case varInt64:
      return load(int64_t());
    case varUInt64:
      return load(uint64_t());
    default:
      return Items()[i];
  }
}

void VarArray::Set(size_t i, const Variant& v) {
  auto* p = static_cast<uint8_t*>(data_) + i * elem_size_;
  auto store = [p](auto x) { std::memcpy(p, &x, sizeof x); };
  switch (elem_) {
    case varSmallint:
      store(static_cast<int16_t>(v.ToInt32()));
      break;
    case varInteger:
      store(v.ToInt32());
      break;
    case varSingle:
      store(v.ToSingle());
      break;
    case varDouble:
      store(v.ToDouble());
      break;
    case varCurrency:
      store(v.ToCurrencyScaled());
      break;
    case varDate:
      store(v.ToDouble());
      break;
    case varBoolean:
      store(static_cast<int16_t>(v.ToBool() ? -1 : 0));
      break;
    case varShortInt:
      store(static_cast<int8_t>(v.ToInt32()));
      break;
    case varByte:
      store(static_cast<uint8_t>(v.ToInt32()));
      break;
    case varWord:
      store(static_cast<uint16_t>(v.ToInt32()));
      break;
    case varLongWord:
      store(v.ToUInt32());
      break;
    case varInt64:
      store(v.ToInt64());
      break;
    case varUInt64:
      store(v.ToUInt64());
      break;
    case varOleStr:
      Items()[i] = Variant::FromOleStr(v.ToU16String());
      break;
    default:
      Items()[i] = v;
      break;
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

// ---------------------------------------------------------------------------

namespace {

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Values that are short decimals (what people and most programs write:
// 0.73, 95.5, 21.375) in fixed notation without the general conversion.
// The candidate is accepted only when it converts back to exactly `v`: the
// exact binary value then lies within half a unit of its last place of the
// candidate, far inside half a unit of the last printed digit, so correct
// rounding of `v` prints the same digits. Anything else returns false and
// takes the general path.
bool FormatShortDecimal(char*& o, double v, int digits) {
  if (digits < 1 || digits > 15) return false;  // the argument above needs the spare bits
  const double ax = std::fabs(v);
  if (!(ax >= 1e-4 && ax < 1e15)) return false;
  int x = 0;  // decimal exponent: 10^x <= ax < 10^(x+1)
  if (ax >= 1) {
    while (x < 15 && ax >= kPow10[x + 1]) ++x;
  } else {
    x = -1;
    while (x > -4 && ax < 1 / kPow10[-x]) --x;
  }
  if (x >= digits) return false;  // exponent notation
  const int k = digits - 1 - x;   // decimals printed before trimming, 0..18
  // Any nearby candidate will do: the test below decides.
  const double scaled = ax * kPow10[k];
  if (!(scaled < kPow10[digits])) return false;
  auto m = static_cast<uint64_t>(scaled + 0.5);
  const auto r = static_cast<double>(m);
  if (r < kPow10[digits - 1] || r >= kPow10[digits]) return false;
  if (r / kPow10[k] != ax) return false;
  int frac = k;
  for (const auto& [step, div] :
       {std::pair{8, uint64_t{100000000}}, {4, uint64_t{10000}}, {2, uint64_t{100}}}) {
    while (frac >= step && m % div == 0) {
      m /= div;
      frac -= step;
    }
  }
  while (frac > 0 && m % 10 == 0) {
    m /= 10;
    --frac;
  }
  char buf[24];
  const int len = static_cast<int>(std::to_chars(buf, buf + sizeof buf, m).ptr - buf);
  if (v < 0) *o++ = '-';
  if (len <= frac) {
    *o++ = '0';
    *o++ = '.';
    for (int i = len; i < frac; ++i) *o++ = '0';
    std::memcpy(o, buf, static_cast<size_t>(len));
    o += len;
  } else {
    std::memcpy(o, buf, static_cast<size_t>(len - frac));
    o += len - frac;
    if (frac > 0) {
      *o++ = '.';
      std::memcpy(o, buf + len - frac, static_cast<size_t>(frac));
      o += frac;
    }
  }
  return true;
}

}  // namespace

size_t FormatFloatGeneralTo(char* out, double v, int digits) {
  char* o = out;
  if (FormatShortDecimal(o, v, digits)) return static_cast<size_t>(o - out);
  auto put = [&](std::string_view t) {
    std::memcpy(o, t.data(), t.size());
    o += t.size();
  };
  if (std::isnan(v)) {
    put("NAN");
    return 3;
  }
  if (std::isinf(v)) {
    put(v < 0 ? "-INF" : "INF");
    return static_cast<size_t>(o - out);
  }
  if (v == 0) {
    *o++ = '0';
    return 1;
  }
  if (digits < 1) digits = 1;
  if (digits > 17) digits = 17;
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, digits - 1);
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  // p: d[.ddd]e(+|-)XX
  char mant[24];
  int mant_len = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') mant[mant_len++] = *p;
    ++p;
  }
  int exp = 0;
  ++p;  // 'e'
  const bool exp_neg = *p == '-';
  ++p;  // sign
  for (; p < end; ++p) exp = exp * 10 + (*p - '0');
  if (exp_neg) exp = -exp;
  while (mant_len > 1 && mant[mant_len - 1] == '0') --mant_len;
  if (exp < -4 || exp >= digits) {
    *o++ = mant[0];
    if (mant_len > 1) {
      *o++ = '.';
      std::memcpy(o, mant + 1, static_cast<size_t>(mant_len - 1));
      o += mant_len - 1;
    }
    *o++ = 'E';
    o = std::to_chars(o, o + 8, exp).ptr;
  } else if (exp < 0) {
    *o++ = '0';
    *o++ = '.';
    for (int i = 0; i < -exp - 1; ++i) *o++ = '0';
    std::memcpy(o, mant, static_cast<size_t>(mant_len));
    o += mant_len;
  } else {
    const int int_digits = exp + 1;
    if (mant_len <= int_digits) {
      std::memcpy(o, mant, static_cast<size_t>(mant_len));
      o += mant_len;
      for (int i = mant_len; i < int_digits; ++i) *o++ = '0';
    } else {
      std::memcpy(o, mant, static_cast<size_t>(int_digits));
      o += int_digits;
      *o++ = '.';
      std::memcpy(o, mant + int_digits, static_cast<size_t>(mant_len - int_digits));
      o += mant_len - int_digits;
    }
  }
  return static_cast<size_t>(o - out);
}

std::string FormatFloatGeneral(double v, int digits) {
  char buf[48];
  return std::string(buf, FormatFloatGeneralTo(buf, v, digits));
}

}  // namespace vt
