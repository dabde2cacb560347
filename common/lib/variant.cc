/*
 * Implements Variant, a tagged value whose type code selects the meaning of its union. Text lives
 * in reference-counted bodies taken from the small allocator, interfaces are counted through
 * AddRef and Release, and arrays are counted VarArray objects that are copied on write through
 * MutableArray. Copying adds a reference, and Release drops it and leaves the value Empty.
 * Addition and subtraction choose a result kind from the operand kinds: Null propagates, strings
 * join, integers widen to double on overflow, and currency stays a scaled integer.
 */
#include "common/lib/variant.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "common/lib/variant_internal.h"
#include "platform/ascii.h"
#include "platform/date_time.h"
#include "platform/error.h"
#include "platform/text.h"

namespace vt {
namespace {

// Text bodies: made once, counted, freed with the last reference.
template <class Ch>
struct StrBody : variant_detail::StrBody<Ch> {
  // Header, n characters and a terminator. Example: three char16_t characters need sizeof(StrBody)
  // + 8 bytes.
  static size_t BytesFor(size_t n) { return sizeof(StrBody) + (n + 1) * sizeof(Ch); }
  static StrBody* Make(const Ch* s, size_t n) {
    // Keeps the length within the 32-bit len field.
    if (n > 0x7FFFFFF0u) throw LengthError("string too long");
    void* mem = variant_detail::SmallAlloc(BytesFor(n));
    // refs and len are set right after the placement new, before the body is shared.
    auto* b = new (mem) StrBody;
    b->refs.store(1, std::memory_order_relaxed);
    b->len = static_cast<uint32_t>(n);
    if (n) std::memcpy(b->chars(), s, n * sizeof(Ch));
    // The terminator lets chars() be read as a C string.
    b->chars()[n] = Ch();
    return b;
  }
  void AddRef() { this->refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    // The only holder needs no atomic decrement: nobody else can add one.
    if (this->refs.load(std::memory_order_acquire) == 1 ||
        this->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // The size is computed before destruction because it depends on len.
      const size_t bytes = BytesFor(this->len);
      this->~StrBody();
      variant_detail::SmallFree(this, bytes);
    }
  }
};
// The derived type adds no members, so a body allocated through either type has the size that
// BytesFor expects when it is freed.
static_assert(sizeof(StrBody<char16_t>) == sizeof(variant_detail::StrBody<char16_t>));
using WideBody = StrBody<char16_t>;
using AnsiBody = StrBody<char>;

std::string PacketTextDefault(IInterface*) { return "<Packet>"; }
// SetVarIntfTextFunc falls back to this default when it is given null.
std::atomic<VarIntfTextFunc> g_intf_text{&PacketTextDefault};

}  // namespace

namespace variant_detail {

[[noreturn]] void ThrowCast(uint16_t from, std::string_view to) {
  throw VariantError("Invalid value conversion: " + VarTypeName(from) + " to " + std::string(to));
}
[[noreturn]] void ThrowOverflow(uint16_t from, std::string_view to) {
  throw VariantError("Value out of range converting " + VarTypeName(from) + " to " +
                     std::string(to));
}

// Round to nearest, halves to even, independent of the FPU's current mode.
double RoundHalfEven(double d) {
  // Example: 2.5 has fraction 0.5, so 2 * round(1.25) = 2; 3.5 gives 2 * round(1.75) = 4; -2.5
  // gives -2; 2.4 just rounds to 2.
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
  // The volatile store forces the value out to a 64-bit double before it is used.
  volatile double v = x;
  return v;
}
}  // namespace variant_detail

using variant_detail::kTwo63;
using variant_detail::RoundHalfEven;
using variant_detail::StoredDouble;
using variant_detail::ThrowCast;
using variant_detail::ThrowOverflow;

// ---------------------------------------------------------------------------

std::string VarTypeName(uint16_t type) {
  // ByRef is checked before Array, giving names such as "ByRef Array of Integer"; unknown codes
  // print as hex with a leading $.
  if (type & kVarByRef) return "ByRef " + VarTypeName(type & ~kVarByRef);
  if (type & kVarArray) return "Array of " + VarTypeName(type & kVarTypeMask);
  switch (type) {
    case kVarEmpty:
      return "Empty";
    case kVarNull:
      return "Null";
    case kVarSmallint:
      return "SmallInt";
    case kVarInteger:
      return "Integer";
    case kVarSingle:
      return "Single";
    case kVarDouble:
      return "Double";
    case kVarCurrency:
      return "Currency";
    case kVarDate:
      return "Date";
    case kVarOleStr:
      return "OleStr";
    case kVarBoolean:
      return "Boolean";
    case kVarVariant:
      return "Variant";
    case kVarUnknown:
      return "Unknown";
    case kVarShortInt:
      return "ShortInt";
    case kVarByte:
      return "Byte";
    case kVarWord:
      return "Word";
    case kVarLongWord:
      return "LongWord";
    case kVarInt64:
      return "Int64";
    case kVarUInt64:
      return "UInt64";
    case kVarString:
      return "String";
    case kVarUString:
      return "UString";
    case kVarPacket:
      return "Packet";
    default: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "$%X", type);
      return buf;
    }
  }
}

// The element kinds MakeArray accepts.
bool VarTypeIsArrayElement(uint16_t t) {
  return (t >= kVarSmallint && t <= kVarOleStr) || t == kVarBoolean || t == kVarVariant ||
         (t >= kVarShortInt && t <= kVarUInt64);
}

size_t VarArrayElementSize(uint16_t elem) {
  switch (elem) {
    case kVarShortInt:
    case kVarByte:
      return 1;
    case kVarSmallint:
    case kVarWord:
    case kVarBoolean:
      return 2;
    case kVarInteger:
    case kVarLongWord:
    case kVarSingle:
      return 4;
    case kVarDouble:
    case kVarCurrency:
    case kVarDate:
    case kVarInt64:
    case kVarUInt64:
      return 8;
    default:
      // Every other kind, including OleStr and Variant elements, answers 0.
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
    case kVarOleStr:
    case kVarUString:
      if (u_.body) static_cast<WideBody*>(u_.body)->AddRef();
      return;
    case kVarString:
      if (u_.body) static_cast<AnsiBody*>(u_.body)->AddRef();
      return;
    case kVarUnknown:
    case kVarPacket:
      if (u_.intf) u_.intf->AddRef();
      return;
    default:
      // A by-ref array points into another variant's storage and holds no count.
      if ((type_ & kVarArray) && !(type_ & kVarByRef))
        static_cast<VarArray*>(u_.body)->refs_.fetch_add(1, std::memory_order_relaxed);
      return;
  }
}

void Variant::Release() noexcept {
  switch (type_) {
    case kVarOleStr:
    case kVarUString:
      if (u_.body) static_cast<WideBody*>(u_.body)->Release();
      break;
    case kVarString:
      if (u_.body) static_cast<AnsiBody*>(u_.body)->Release();
      break;
    case kVarUnknown:
    case kVarPacket:
      if (u_.intf) u_.intf->Release();
      break;
    default:
      if ((type_ & kVarArray) && !(type_ & kVarByRef)) {
        auto* a = static_cast<VarArray*>(u_.body);
        if (a->refs_.load(std::memory_order_acquire) == 1 ||
            a->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
          VarArray::Free(a);
        }
      }
      break;
  }
  // The value is left Empty with a zero union, so a second Release does nothing.
  type_ = kVarEmpty;
  u_.i64 = 0;
}

Variant::Variant(const Variant& o) noexcept : type_(o.type_), hint_(o.hint_), u_(o.u_) {
  // The copy shares the body and adds one reference to it.
  if (Counted(type_)) AddRefBody();
}

Variant& Variant::operator=(const Variant& o) noexcept {
  if (this != &o) {
    // The source gains its reference before this value drops its own.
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

Variant::Variant(std::string_view utf8) : type_(kVarUString) {
  u_.i64 = 0;
  // An empty string keeps a null body.
  if (utf8.empty()) return;
  if (utf8.size() > 0x7FFFFFF0u) throw LengthError("string too long");
  // ASCII text, the usual case, widens in one pass; anything else is decoded.
  const size_t bytes = WideBody::BytesFor(utf8.size());
  auto* b = new (variant_detail::SmallAlloc(bytes)) WideBody;
  char16_t* out = b->chars();
  // When every byte is ASCII, the buffer sized for utf8.size() units is used as is; otherwise it
  // is freed and the text decoded by Utf8ToUtf16, whose result can be shorter.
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

Variant::Variant(std::u16string_view utf16) : type_(kVarUString) {
  u_.i64 = 0;
  if (!utf16.empty()) u_.body = WideBody::Make(utf16.data(), utf16.size());
}

Variant Variant::FromCurrencyScaled(int64_t scaled) noexcept {
  Variant v;
  v.type_ = kVarCurrency;
  // Currency is the value times 10000 in an int64.
  v.u_.i64 = scaled;
  return v;
}

Variant Variant::FromCurrency(double value) {
  // Example: 1.23456 scales to about 12345.6 and is stored as 12346. NaN fails the range test as
  // well and raises the overflow error.
  const double scaled = RoundHalfEven(StoredDouble(value * 10000.0));
  if (!(scaled >= -kTwo63 && scaled < kTwo63)) ThrowOverflow(kVarDouble, "Currency");
  return FromCurrencyScaled(static_cast<int64_t>(scaled));
}

Variant Variant::FromDate(double date_time) noexcept {
  Variant v;
  v.type_ = kVarDate;
  v.u_.d = date_time;
  return v;
}

Variant Variant::FromOleStr(std::u16string_view utf16) {
  Variant v(utf16);
  // The same body as UString; only the tag differs.
  v.type_ = kVarOleStr;
  return v;
}

Variant Variant::FromAnsi(std::string_view bytes) {
  Variant v;
  v.type_ = kVarString;
  if (!bytes.empty()) v.u_.body = AnsiBody::Make(bytes.data(), bytes.size());
  return v;
}

Variant Variant::FromUnknown(IInterface* intf, uint8_t hint) noexcept {
  Variant v;
  v.type_ = kVarUnknown;
  v.hint_ = hint;
  v.u_.intf = intf;
  // Holds its own reference, which Release gives back.
  if (intf) intf->AddRef();
  return v;
}

Variant Variant::FromPacketIntf(IInterface* intf) noexcept {
  Variant v = FromUnknown(intf, 0);
  v.type_ = kVarPacket;
  return v;
}

Variant Variant::MakeArray(uint16_t elem, size_t count) {
  if (!VarTypeIsArrayElement(elem))
    throw VariantError("Invalid array element kind " + VarTypeName(elem));
  Variant v;
  v.u_.body = VarArray::Create(elem, count);
  // The type is set only after Create succeeds, so if Create throws, v stays Empty and releases
  // nothing.
  v.type_ = static_cast<uint16_t>(kVarArray | elem);
  return v;
}

Variant Variant::MakeArrayForOverwrite(uint16_t elem, size_t count) {
  if (!VarTypeIsArrayElement(elem))
    throw VariantError("Invalid array element kind " + VarTypeName(elem));
  Variant v;
  // Same checks as MakeArray; only the last argument to Create differs.
  v.u_.body = VarArray::Create(elem, count, false);
  v.type_ = static_cast<uint16_t>(kVarArray | elem);
  return v;
}

Variant Variant::ArrayOf(std::initializer_list<Variant> elements) {
  Variant v = MakeArray(kVarVariant, elements.size());
  Variant* items = static_cast<VarArray*>(v.u_.body)->Items();
  size_t i = 0;
  // Each element is copied, gaining its own reference.
  for (const Variant& e : elements) items[i++] = e;
  return v;
}

Variant Variant::ByRef(Variant* target) noexcept {
  Variant v;
  v.type_ = kVarByRef | kVarVariant;
  // No reference is taken: the target must outlive the returned value.
  v.u_.ref = target;
  return v;
}

// ---------------------------------------------------------------------------
// Access.

VarArray* Variant::MutableArray() {
  // Works through Deref, so a by-ref value changes its target; non-arrays give null.
  Variant& v = const_cast<Variant&>(Deref());
  if (!(v.type_ & kVarArray)) return nullptr;
  auto* a = static_cast<VarArray*>(v.u_.body);
  // A shared array is cloned and this value's reference moves to the copy; if the others let go
  // meanwhile, the fetch_sub drops the last count and the old array is freed.
  if (a->refs_.load(std::memory_order_acquire) != 1) {
    VarArray* copy = a->Clone();
    if (a->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) VarArray::Free(a);
    v.u_.body = copy;
    a = copy;
  }
  return a;
}
// ---------------------------------------------------------------------------
// Arithmetic.

namespace {

bool IsIntegral(uint16_t t) { return VarTypeIsOrdinal(t); }

Variant AddOrSub(const Variant& a0, const Variant& b0, bool sub) {
  const Variant& a = a0.Deref();
  const Variant& b = b0.Deref();
  // Null in either operand wins over every other kind, arrays included.
  if (a.Type() == kVarNull || b.Type() == kVarNull) return Variant::Null();
  if (a.IsArray() || b.IsArray()) throw VariantError("Invalid value operation on arrays");
  // Only addition joins strings; subtracting strings falls through to the double path.
  if (!sub && VarTypeIsString(a.Type()) && VarTypeIsString(b.Type())) {
    std::u16string s = a.ToU16String();
    s += b.ToU16String();
    return Variant(s);
  }
  uint16_t ta = a.Type(), tb = b.Type();
  // Empty counts as Integer when the result kind is chosen.
  if (ta == kVarEmpty) ta = kVarInteger;
  if (tb == kVarEmpty) tb = kVarInteger;
  if (IsIntegral(ta) && IsIntegral(tb)) {
    const int64_t x = a.ToInt64(), y = b.ToInt64();
    int64_t r;
    const bool overflow = sub ? __builtin_sub_overflow(x, y, &r) : __builtin_add_overflow(x, y, &r);
    // On overflow the result becomes a double. Example: the largest Int64 plus 1 gives
    // 9223372036854775808.0.
    if (!overflow) return Variant(r);
    return Variant(sub ? static_cast<double>(x) - static_cast<double>(y)
                       : static_cast<double>(x) + static_cast<double>(y));
  }
  if (ta == kVarCurrency && tb == kVarCurrency) {
    int64_t r;
    const bool overflow = sub ? __builtin_sub_overflow(a.RawI64(), b.RawI64(), &r)
                              : __builtin_add_overflow(a.RawI64(), b.RawI64(), &r);
    // Two currencies stay scaled integers, and overflow raises instead of widening.
    if (overflow) ThrowOverflow(kVarCurrency, "Currency");
    return Variant::FromCurrencyScaled(r);
  }
  const double x = a.ToDouble(), y = b.ToDouble();
  const double r = sub ? x - y : x + y;
  // Mixed kinds meet as doubles; a Date on either side makes the result a Date. Example: Date
  // 45000.0 plus Integer 1 gives Date 45001.0, while Integer plus Currency gives a Double.
  if (ta == kVarDate || tb == kVarDate) return Variant::FromDate(r);
  return Variant(r);
}

}  // namespace

Variant VarAdd(const Variant& a, const Variant& b) { return AddOrSub(a, b, false); }
Variant VarSub(const Variant& a, const Variant& b) { return AddOrSub(a, b, true); }

}  // namespace vt
