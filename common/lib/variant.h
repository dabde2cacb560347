// Variant: the tagged value that packets, statistics counters and remote calls
// carry. Kinds Unknown and Packet hold a counted IInterface reference.
//
// A Variant is 16 bytes. Strings and arrays are shared, immutable bodies with
// an atomic reference count, so copying a Variant never copies text; arrays
// are copied on write (MutableArray).
//
// Thread safety: a Variant is a value; one instance must not be written by
// two threads at once, but copies of it may be used on any thread (bodies are
// counted atomically and never changed while shared).
#ifndef VT_COMMON_LIB_VARIANT_H_
#define VT_COMMON_LIB_VARIANT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/lib/exceptions.h"
#include "common/lib/interfaces.h"

namespace vt {

// ---------------------------------------------------------------------------
// Kinds and their fixed codes.

enum VarType : uint16_t {
  kVarEmpty = 0x0000,
  kVarNull = 0x0001,
  kVarSmallint = 0x0002,
  kVarInteger = 0x0003,
  kVarSingle = 0x0004,
  kVarDouble = 0x0005,
  kVarCurrency = 0x0006,
  kVarDate = 0x0007,
  kVarOleStr = 0x0008,
  kVarBoolean = 0x000B,
  kVarVariant = 0x000C,  // only as the element kind of an array
  kVarUnknown = 0x000D,
  kVarShortInt = 0x0010,
  kVarByte = 0x0011,
  kVarWord = 0x0012,
  kVarLongWord = 0x0013,
  kVarInt64 = 0x0014,
  kVarUInt64 = 0x0015,
  kVarString = 0x0100,
  kVarUString = 0x0102,
  kVarPacket = 0x0120,
  kVarTypeMask = 0x0FFF,
  kVarArray = 0x2000,
  kVarByRef = 0x4000,
};

// Name of a kind code for messages ("Integer", "Array of Byte", ...).
std::string VarTypeName(uint16_t type);

// Kind predicates on plain (not array, not by-reference) codes.
constexpr bool VarTypeIsOrdinal(uint16_t t) {
  return t == kVarSmallint || t == kVarInteger || t == kVarBoolean ||
         (t >= kVarShortInt && t <= kVarUInt64);
}
constexpr bool VarTypeIsFloat(uint16_t t) {
  return t == kVarSingle || t == kVarDouble || t == kVarCurrency;
}
// Numeric: SmallInt..Currency, Boolean and ShortInt..UInt64 (not Date).
constexpr bool VarTypeIsNumeric(uint16_t t) {
  return (t >= kVarSmallint && t <= kVarCurrency) || t == kVarBoolean ||
         (t >= kVarShortInt && t <= kVarUInt64);
}
constexpr bool VarTypeIsString(uint16_t t) {
  return t == kVarOleStr || t == kVarString || t == kVarUString;
}
// Element kinds an array may have.
bool VarTypeIsArrayElement(uint16_t t);
// Bytes per element in an array's memory; 0 for OleStr and Variant elements.
size_t VarArrayElementSize(uint16_t elem);

// Conversion failures of Variant.
class VariantError : public Exception {
 public:
  using Exception::Exception;
};

class Variant;
class VarArray;

namespace variant_detail {
// Small blocks (up to 256 bytes) from a per-thread cache: the packet code
// allocates and frees many small objects per message. A block may be freed
// on another thread than the one that allocated it. `size` must be the size
// given at allocation.
void* SmallAllocSlow(size_t size);
void SmallFreeSlow(void* p, size_t size) noexcept;

struct FreeBlock {
  FreeBlock* next;
};
constexpr size_t kBlockGranule = 16;
constexpr size_t kBlockClasses = 16;  // blocks of 16..256 bytes
constexpr size_t kMaxCachedBytes = size_t{1} << 20;
struct BlockCache {
  FreeBlock* heads[kBlockClasses] = {};
  size_t cached_bytes = 0;
};
// The calling thread's cache; made by the first free of a small block.
extern constinit thread_local BlockCache* t_block_cache;

inline void* SmallAlloc(size_t size) {
  const size_t c = size ? (size - 1) / kBlockGranule : 0;
  if (c < kBlockClasses) {
    if (BlockCache* cache = t_block_cache) {
      if (FreeBlock* b = cache->heads[c]) {
        cache->heads[c] = b->next;
        cache->cached_bytes -= (c + 1) * kBlockGranule;
        return b;
      }
    }
  }
  return SmallAllocSlow(size);
}

inline void SmallFree(void* p, size_t size) noexcept {
  const size_t c = size ? (size - 1) / kBlockGranule : 0;
  if (p && c < kBlockClasses) {
    if (BlockCache* cache = t_block_cache) {
      if (cache->cached_bytes < kMaxCachedBytes) {
        auto* b = static_cast<FreeBlock*>(p);
        b->next = cache->heads[c];
        cache->heads[c] = b;
        cache->cached_bytes += (c + 1) * kBlockGranule;
        return;
      }
    }
  }
  SmallFreeSlow(p, size);
}

template <class T>
struct SmallAllocator {
  using value_type = T;
  SmallAllocator() = default;
  template <class U>
  SmallAllocator(const SmallAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(SmallAlloc(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { SmallFree(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const SmallAllocator<U>&) const noexcept {
    return true;
  }
};

// Shared immutable text body; the characters (and a terminating 0) follow.
template <class Ch>
struct StrBody {
  std::atomic<int> refs;
  uint32_t len;
  Ch* chars() noexcept { return reinterpret_cast<Ch*>(this + 1); }
};
}  // namespace variant_detail

// ---------------------------------------------------------------------------

class Variant {
 public:
  Variant() noexcept { u_.i64 = 0; }
  Variant(const Variant& o) noexcept;
  Variant(Variant&& o) noexcept : type_(o.type_), hint_(o.hint_), u_(o.u_) {
    o.type_ = kVarEmpty;
    o.u_.i64 = 0;
  }
  Variant& operator=(const Variant& o) noexcept;
  Variant& operator=(Variant&& o) noexcept {
    if (this != &o) {
      if (Counted(type_)) Release();
      type_ = o.type_;
      hint_ = o.hint_;
      u_ = o.u_;
      o.type_ = kVarEmpty;
      o.u_.i64 = 0;
    }
    return *this;
  }
  ~Variant() {
    if (Counted(type_)) Release();
  }

  // Numbers: every integral type maps to the kind of its size and signedness.
  Variant(bool v) noexcept : type_(kVarBoolean) {
    u_.i64 = 0;
    u_.b = v;
  }
  template <class T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                 !std::is_same_v<T, char> && !std::is_same_v<T, char16_t> &&
                                 !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>,
                             int> = 0>
  Variant(T v) noexcept {
    u_.i64 = 0;
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1) {
        type_ = kVarShortInt;
        u_.i8 = v;
      } else if constexpr (sizeof(T) == 2) {
        type_ = kVarSmallint;
        u_.i16 = v;
      } else if constexpr (sizeof(T) == 4) {
        type_ = kVarInteger;
        u_.i32 = v;
      } else {
        type_ = kVarInt64;
        u_.i64 = v;
      }
    } else {
      if constexpr (sizeof(T) == 1) {
        type_ = kVarByte;
        u_.u8 = v;
      } else if constexpr (sizeof(T) == 2) {
        type_ = kVarWord;
        u_.u16 = v;
      } else if constexpr (sizeof(T) == 4) {
        type_ = kVarLongWord;
        u_.u32 = v;
      } else {
        type_ = kVarUInt64;
        u_.u64 = v;
      }
    }
  }
  Variant(float v) noexcept : type_(kVarSingle) {
    u_.i64 = 0;
    u_.f = v;
  }
  Variant(double v) noexcept : type_(kVarDouble) { u_.d = v; }
  // Text given as UTF-8 becomes a UString (UTF-16).
  Variant(std::string_view utf8);
  Variant(const char* utf8) : Variant(std::string_view(utf8)) {}
  Variant(const std::string& utf8) : Variant(std::string_view(utf8)) {}
  Variant(std::u16string_view utf16);
  Variant(const char16_t* utf16) : Variant(std::u16string_view(utf16)) {}
  Variant(const std::u16string& utf16) : Variant(std::u16string_view(utf16)) {}
  Variant(char) = delete;

  static Variant Null() noexcept {
    Variant v;
    v.type_ = kVarNull;
    return v;
  }
  // Currency from its scaled value (units of 1/10000).
  static Variant FromCurrencyScaled(int64_t scaled) noexcept;
  // Currency from a float, rounded to four decimals (halves to even).
  static Variant FromCurrency(double value);
  static Variant FromDate(double date_time) noexcept;
  static Variant FromOleStr(std::u16string_view utf16);
  // Kind String (0x100): 8-bit text held as the given bytes.
  static Variant FromAnsi(std::string_view bytes);
  // Kind UString from UTF-8 / UTF-16 (same as the constructors).
  static Variant FromUtf8(std::string_view utf8) { return Variant(utf8); }
  // Kind Unknown holding `intf` (may be null: an Unknown without object).
  // `hint` records what the producer knows of the object (the packet code
  // marks the IInterface of an IPacket so that it needs no query later).
  static Variant FromUnknown(IInterface* intf, uint8_t hint = 0) noexcept;
  // Kind Packet (0x120). Only the packet code makes these; `intf` must be the
  // IInterface of an IPacket.
  static Variant FromPacketIntf(IInterface* intf) noexcept;
  // The same, taking over a reference the caller holds (no AddRef).
  static Variant AdoptPacketIntf(IInterface* intf) noexcept {
    Variant v;
    v.type_ = kVarPacket;
    v.u_.intf = intf;
    return v;
  }
  static Variant AdoptUnknown(IInterface* intf, uint8_t hint) noexcept {
    Variant v;
    v.type_ = kVarUnknown;
    v.hint_ = hint;
    v.u_.intf = intf;
    return v;
  }
  // An array of `count` elements of kind `elem` (zeros, empty strings, Empty).
  static Variant MakeArray(uint16_t elem, size_t count);
  // The same with the memory of fixed-size elements left as it comes: for a
  // reader that fills every byte at once (a byte array of megabytes would
  // otherwise be written twice). Other kinds are made as by MakeArray.
  static Variant MakeArrayForOverwrite(uint16_t elem, size_t count);
  // An array of values (0x200C) holding the given elements.
  static Variant ArrayOf(std::initializer_list<Variant> elements);
  // A reference to another value (kind 0x400C); `target` must outlive it.
  static Variant ByRef(Variant* target) noexcept;

  // --- Inspection -----------------------------------------------------------
  uint16_t Type() const noexcept { return type_; }
  // The kind of the value after following references.
  uint16_t DerefType() const noexcept { return Deref().type_; }
  bool IsEmpty() const noexcept { return Deref().type_ == kVarEmpty; }
  bool IsNull() const noexcept { return Deref().type_ == kVarNull; }
  bool IsArray() const noexcept { return (Deref().type_ & kVarArray) != 0; }
  bool IsByRef() const noexcept { return (type_ & kVarByRef) != 0; }
  bool IsNumeric() const noexcept { return VarTypeIsNumeric(Deref().type_); }
  bool IsOrdinal() const noexcept { return VarTypeIsOrdinal(Deref().type_); }
  bool IsString() const noexcept { return VarTypeIsString(Deref().type_); }
  // The referenced value of a by-reference variant (followed to the end), or *this.
  const Variant& Deref() const noexcept {
    const Variant* v = this;
    while (v->type_ & kVarByRef) v = v->u_.ref;
    return *v;
  }
  Variant* RefTarget() const noexcept { return (type_ & kVarByRef) ? u_.ref : nullptr; }

  // Raw payload of a plain value; the caller has checked the kind.
  bool RawBool() const noexcept { return u_.b; }
  int8_t RawI8() const noexcept { return u_.i8; }
  uint8_t RawU8() const noexcept { return u_.u8; }
  int16_t RawI16() const noexcept { return u_.i16; }
  uint16_t RawU16() const noexcept { return u_.u16; }
  int32_t RawI32() const noexcept { return u_.i32; }
  uint32_t RawU32() const noexcept { return u_.u32; }
  int64_t RawI64() const noexcept { return u_.i64; }  // also Currency (scaled)
  uint64_t RawU64() const noexcept { return u_.u64; }
  float RawSingle() const noexcept { return u_.f; }
  double RawDouble() const noexcept { return u_.d; }  // also Date
  // Text of OleStr/UString, and of String; empty for other kinds.
  std::u16string_view WideView() const noexcept {
    const Variant& v = Deref();
    if ((v.type_ == kVarOleStr || v.type_ == kVarUString) && v.u_.body) {
      auto* b = static_cast<variant_detail::StrBody<char16_t>*>(v.u_.body);
      return {b->chars(), b->len};
    }
    return {};
  }
  std::string_view AnsiView() const noexcept {
    const Variant& v = Deref();
    if (v.type_ == kVarString && v.u_.body) {
      auto* b = static_cast<variant_detail::StrBody<char>*>(v.u_.body);
      return {b->chars(), b->len};
    }
    return {};
  }
  // Interface of kinds Unknown and Packet (after references); null otherwise.
  IInterface* Intf() const noexcept {
    const Variant& v = Deref();
    return (v.type_ == kVarUnknown || v.type_ == kVarPacket) ? v.u_.intf : nullptr;
  }
  uint8_t IntfHint() const noexcept { return Deref().hint_; }
  // The interface this Unknown or Packet value holds (no references
  // followed), handed over with its reference; the value becomes Empty.
  // Null, and the value unchanged, for any other kind.
  IInterface* TakeIntf() noexcept {
    if (type_ != kVarUnknown && type_ != kVarPacket) return nullptr;
    IInterface* i = u_.intf;
    type_ = kVarEmpty;
    hint_ = 0;
    u_.i64 = 0;
    return i;
  }
  // The array of an array value (after references); null otherwise.
  const VarArray* Array() const noexcept {
    const Variant& v = Deref();
    return (v.type_ & kVarArray) ? static_cast<const VarArray*>(v.u_.body) : nullptr;
  }
  // The array, made private to this variant first when it is shared.
  VarArray* MutableArray();

  // --- Conversions (references followed). Failures throw VariantError. ------
  // Integers keep their low bits; floats, Currency and Dates round to nearest,
  // halves to even; Boolean true is -1; text must read as a number; Empty is 0;
  // Null fails.
  int32_t ToInt32() const;
  uint32_t ToUInt32() const;  // via Int64, low 32 bits
  int64_t ToInt64() const;
  uint64_t ToUInt64() const;
  uint8_t ToByte() const { return static_cast<uint8_t>(ToInt32()); }
  double ToDouble() const;
  float ToSingle() const { return static_cast<float>(ToDouble()); }
  int64_t ToCurrencyScaled() const;
  double ToDate() const { return ToDouble(); }
  bool ToBool() const;
  // Text form, UTF-8; Empty is "", Null fails.
  std::string ToString() const;
  std::u16string ToU16String() const;

  // A copy converted to the kind `type` (plain kinds and 0x2000|elem arrays of
  // arrays only).
  Variant ChangeType(uint16_t type) const;

  void Clear() noexcept { *this = Variant(); }
  void swap(Variant& o) noexcept {
    std::swap(type_, o.type_);
    std::swap(hint_, o.hint_);
    std::swap(u_, o.u_);
  }

 private:
  friend class VarArray;
  // Kinds whose value holds a counted body or object (references and the
  // numbers do not).
  static bool Counted(uint16_t t) noexcept {
    return t == kVarOleStr || t == kVarUnknown || (t >= kVarString && !(t & kVarByRef));
  }
  void Release() noexcept;
  void AddRefBody() const noexcept;

  uint16_t type_ = kVarEmpty;
  uint8_t hint_ = 0;  // for Unknown: what the producer knew about the object
  union U {
    bool b;
    int8_t i8;
    uint8_t u8;
    int16_t i16;
    uint16_t u16;
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
    float f;
    double d;
    void* body;  // string or array body
    IInterface* intf;
    Variant* ref;
  } u_;
};

// One-dimensional array with lower bound 0. Fixed-size elements live in one
// block of memory laid out as the binary form expects (Boolean as 16-bit 0 or
// -1, Currency scaled, Date as double); OleStr and Variant elements are
// Variants. Shared between Variants; change it only through MutableArray.
class VarArray {
 public:
  uint16_t ElemType() const noexcept { return elem_; }
  size_t Count() const noexcept { return count_; }
  size_t ElemSize() const noexcept { return elem_size_; }
  // Element memory of a fixed-size array (Count() * ElemSize() bytes).
  const void* Data() const noexcept { return data_; }
  void* Data() noexcept { return data_; }
  // Elements of an OleStr or Variant array.
  const Variant* Items() const noexcept { return static_cast<const Variant*>(data_); }
  Variant* Items() noexcept { return static_cast<Variant*>(data_); }

  // Element i as a value of the element kind (Variant elements as stored).
  Variant Get(size_t i) const;
  // Stores v converted to the element kind (Variant elements as given).
  void Set(size_t i, const Variant& v);

 private:
  friend class Variant;
  VarArray() = default;
  ~VarArray();
  static VarArray* Create(uint16_t elem, size_t count, bool clear = true);
  static void Free(VarArray* a) noexcept;
  VarArray* Clone() const;

  std::atomic<int> refs_{1};
  uint16_t elem_ = kVarVariant;
  size_t elem_size_ = 0;
  size_t count_ = 0;
  void* data_ = nullptr;
};

// Variant arithmetic for counters: numbers add as Int64 when both are
// integral (Booleans included) and as Double otherwise; two strings
// concatenate; a string and a number add as numbers; Null with anything is
// Null; Empty counts as 0.
Variant VarAdd(const Variant& a, const Variant& b);
Variant VarSub(const Variant& a, const Variant& b);

// Text form of a packet held by a Variant of kind Packet or Unknown. The
// packet code installs it at start-up; without it the text is "<Packet>".
using VarIntfTextFunc = std::string (*)(IInterface* intf);
void SetVarIntfTextFunc(VarIntfTextFunc func) noexcept;
VarIntfTextFunc GetVarIntfTextFunc() noexcept;

// General float text: at most `digits` significant digits, no trailing
// zeros, "." as the decimal point, exponent form ("1.5E-7", "1E20") for
// exponents below -4 or from `digits` on. NaN and infinities give "NAN",
// "INF", "-INF".
std::string FormatFloatGeneral(double v, int digits = 15);
// The same into `out`, which has room for 40 characters; returns the length.
size_t FormatFloatGeneralTo(char* out, double v, int digits = 15);

}  // namespace vt

#endif  // VT_COMMON_LIB_VARIANT_H_
