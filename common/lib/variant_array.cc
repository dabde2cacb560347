// VarArray: the one-dimensional arrays a Variant holds.
#include <cstdint>
#include <cstring>
#include <new>

#include "common/lib/variant.h"

namespace vt {

// The header and the element block both come from the small-block allocator. Each element takes
// `unit` bytes: the element size, or sizeof(Variant) for OleStr and Variant elements. refs_ starts
// at 1, the reference the caller receives.
VarArray* VarArray::Create(uint16_t elem, size_t count, bool clear) {
  auto* a = new (variant_detail::SmallAlloc(sizeof(VarArray))) VarArray;
  a->elem_ = elem;
  a->elem_size_ = VarArrayElementSize(elem);
  const size_t unit = a->elem_size_ ? a->elem_size_ : sizeof(Variant);
  // Guards count * unit against overflow of size_t. The header is freed before throwing, because
  // nothing else owns it yet.
  if (count > SIZE_MAX / unit) {
    Free(a);
    throw std::bad_alloc();
  }
  // A count of 0 leaves data_ null, which Free checks before freeing the element block.
  if (count) {
    try {
      // If this allocation throws, count_ is still 0 and data_ null, so Free only returns the
      // header.
      a->data_ = variant_detail::SmallAlloc(count * unit);
    } catch (...) {
      Free(a);
      throw;
    }
    if (a->elem_size_) {
      if (clear) std::memset(a->data_, 0, count * unit);
    } else {
      // Empty values (and empty OleStr elements, which hold no text) are all-zero.
      Variant* items = static_cast<Variant*>(a->data_);
      // OleStr elements become kind OleStr with a null body, which WideView reads as empty text.
      for (size_t i = 0; i < count; ++i) new (items + i) Variant();
      if (elem == kVarOleStr) {
        for (size_t i = 0; i < count; ++i) items[i].type_ = kVarOleStr;
      }
    }
  }
  // count_ is set last, so a Free after any earlier failure never runs element destructors on
  // unbuilt items.
  a->count_ = count;
  return a;
}

// The size handed to SmallFree is recomputed with the same unit formula as Create, as the
// allocator needs. Variant elements are destroyed first so that they release their bodies and
// interfaces.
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
  // Fixed-size elements are copied byte for byte. Variant elements are copied by assignment, which
  // counts the shared bodies again.
  VarArray* c = Create(elem_, count_);
  if (elem_size_) {
    if (count_) std::memcpy(c->data_, data_, count_ * elem_size_);
  } else {
    for (size_t i = 0; i < count_; ++i) c->Items()[i] = Items()[i];
  }
  return c;
}

Variant VarArray::Get(size_t i) const {
  // For OleStr and Variant arrays elem_size_ is 0, so p is data_ and only the default branch uses
  // the element.
  const auto* p = static_cast<const uint8_t*>(data_) + i * elem_size_;
  // Copying through memcpy reads the element whatever the alignment of its address.
  auto load = [p](auto x) {
    std::memcpy(&x, p, sizeof x);
    return x;
  };
  switch (elem_) {
    case kVarSmallint:
      return load(int16_t());
    case kVarInteger:
      return load(int32_t());
    case kVarSingle:
      return load(float());
    case kVarDouble:
      return load(double());
    case kVarCurrency:
      return Variant::FromCurrencyScaled(load(int64_t()));
    case kVarDate:
      return Variant::FromDate(load(double()));
    // Any nonzero 16-bit value reads as true, not only -1.
    case kVarBoolean:
      return load(int16_t()) != 0;
    case kVarShortInt:
      return load(int8_t());
    case kVarByte:
      return load(uint8_t());
    case kVarWord:
      return load(uint16_t());
    case kVarLongWord:
      return load(uint32_t());
    case kVarInt64:
      return load(int64_t());
    case kVarUInt64:
      return load(uint64_t());
    default:
      return Items()[i];
  }
}

// Conversions may throw VariantError, leaving the element unchanged. Narrow kinds keep the low
// bits: an Integer 300 stored into a Byte array gives 44.
void VarArray::Set(size_t i, const Variant& v) {
  auto* p = static_cast<uint8_t*>(data_) + i * elem_size_;
  auto store = [p](auto x) { std::memcpy(p, &x, sizeof x); };
  switch (elem_) {
    case kVarSmallint:
      store(static_cast<int16_t>(v.ToInt32()));
      break;
    case kVarInteger:
      store(v.ToInt32());
      break;
    case kVarSingle:
      store(v.ToSingle());
      break;
    case kVarDouble:
      store(v.ToDouble());
      break;
    case kVarCurrency:
      store(v.ToCurrencyScaled());
      break;
    case kVarDate:
      store(v.ToDouble());
      break;
    case kVarBoolean:
      store(static_cast<int16_t>(v.ToBool() ? -1 : 0));
      break;
    case kVarShortInt:
      store(static_cast<int8_t>(v.ToInt32()));
      break;
    case kVarByte:
      store(static_cast<uint8_t>(v.ToInt32()));
      break;
    case kVarWord:
      store(static_cast<uint16_t>(v.ToInt32()));
      break;
    case kVarLongWord:
      // ToUInt32 goes through Int64, so -1 stores 4294967295.
      store(v.ToUInt32());
      break;
    case kVarInt64:
      store(v.ToInt64());
      break;
    case kVarUInt64:
      store(v.ToUInt64());
      break;
    case kVarOleStr:
      // The value's text is stored as a new OleStr body, whatever kind v has.
      Items()[i] = Variant::FromOleStr(v.ToU16String());
      break;
    default:
      Items()[i] = v;
      break;
  }
}

}  // namespace vt
