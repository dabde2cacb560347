#include "packets/raw_packet.h"

#include <snappy-c.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/lib/class_name.h"
#include "platform/ascii.h"
#include "platform/text.h"
#include "platform/time_zone.h"

namespace vt {
namespace {

// Writers refuse structures deeper than this (a packet that contains itself
// would otherwise recurse until the stack runs out).
constexpr int kMaxWriteNesting = 4096;
// Text a value of a string array read as another kind may take, per byte of
// its encoding (escapes, numbers and dates stay well below).
constexpr int64_t kMaxTextPerByte = 8;

[[noreturn]] void ReadError() { throw EPacketError(kErrorReadingPacketData); }

std::string HexCode(unsigned code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X", code);
  return buf;
}

// UTF-8 length of UTF-16 text; unpaired surrogates count as U+FFFD.
size_t Utf8Length(std::u16string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c < 0x80)
      n += 1;
    else if (c < 0x800)
      n += 2;
    else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
             s[i + 1] <= 0xDFFF) {
      n += 4;
      ++i;
    } else
      n += 3;
  }
  return n;
}

uint8_t* EncodeUtf8(std::u16string_view s, uint8_t* out) {
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c < 0x80) {
      *out++ = static_cast<uint8_t>(c);
      continue;
    }
    if (c < 0x800) {
      *out++ = static_cast<uint8_t>(0xC0 | (c >> 6));
      *out++ = static_cast<uint8_t>(0x80 | (c & 0x3F));
      continue;
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
      if (c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
        ++i;
        *out++ = static_cast<uint8_t>(0xF0 | (c >> 18));
        *out++ = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<uint8_t>(0x80 | (c & 0x3F));
        continue;
      }
      c = 0xFFFD;
    }
    *out++ = static_cast<uint8_t>(0xE0 | (c >> 12));
    *out++ = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<uint8_t>(0x80 | (c & 0x3F));
  }
  return out;
}

bool IsZeroNumber(const Variant& v) {
  switch (v.Type()) {
    case varSmallint:
      return v.RawI16() == 0;
    case varInteger:
      return v.RawI32() == 0;
    case varSingle:
      return v.RawSingle() == 0;
    case varDouble:
      return v.RawDouble() == 0;
    case varCurrency:
      return v.RawI64() == 0;
    case varShortInt:
      return v.RawI8() == 0;
    case varByte:
      return v.RawU8() == 0;
    case varWord:
      return v.RawU16() == 0;
    case varLongWord:
      return v.RawU32() == 0;
    case varInt64:
      return v.RawI64() == 0;
    case varUInt64:
      return v.RawU64() == 0;
    default:
      return false;
  }
}

// Tag of an array of fixed-size elements, or 0.
uint8_t FixedArrayTag(uint16_t elem) {
  switch (elem) {
    case varInt64:
      return svInt64Array;
    case varByte:
      return svByteArray;
    case varSingle:
      return svSingleArray;
    case varShortInt:
      return svShortIntArray;
    case varDouble:
      return svDoubleArray;
    case varDate:
      return svDateArray;
    case varBoolean:
      return svBooleanArray;
    case varWord:
      return svWordArray;
    case varLongWord:
      return svLongwordArray;
    case varInteger:
      return svIntArray;
    case varSmallint:
      return svSmallIntArray;
    case varUInt64:
      return svUInt64Array;
    default:
      return 0;
  }
}

uint16_t FixedArrayElement(uint8_t tag) {
  switch (tag) {
    case svInt64Array:
      return varInt64;
    case svByteArray:
      return varByte;
    case svSingleArray:
      return varSingle;
    case svShortIntArray:
      return varShortInt;
    case svDoubleArray:
      return varDouble;
    case svDateArray:
      return varDate;
    case svBooleanArray:
      return varBoolean;
    case svWordArray:
      return varWord;
    case svLongwordArray:
      return varLongWord;
    case svIntArray:
      return varInteger;
    case svSmallIntArray:
      return varSmallint;
    case svUInt64Array:
      return varUInt64;
    default:
      return 0;
  }
}

// A Single travels as a double and must come back bit for bit, NaNs with
// their sign, payload and signalling bit included. The hardware conversions
// keep sign and payload but quiet a signalling NaN, so NaNs are moved by
// hand, as bits.
uint64_t WidenSingle(uint32_t bits) {
  constexpr uint32_t kExponent = 0x7F800000;
  if ((bits & kExponent) == kExponent && (bits & 0x007FFFFF) != 0) {
    return (uint64_t{bits & 0x80000000} << 32) | 0x7FF0000000000000 |
           (uint64_t{bits & 0x007FFFFF} << 29);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  const double d = f;
  uint64_t out;
  std::memcpy(&out, &d, 8);
  return out;
}

float NarrowToSingle(uint64_t bits) {
  constexpr uint64_t kExponent = 0x7FF0000000000000;
  if ((bits & kExponent) == kExponent && (bits & 0x000FFFFFFFFFFFFF) != 0) {
    uint32_t payload = static_cast<uint32_t>((bits >> 29) & 0x007FFFFF);
    if (payload == 0) payload = 0x00400000;  // only low bits set: still a NaN
    const uint32_t narrow = static_cast<uint32_t>(bits >> 32 & 0x80000000) | 0x7F800000 | payload;
    float f;
    std::memcpy(&f, &narrow, 4);
    return f;
  }
  double d;
  std::memcpy(&d, &bits, 8);
  if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// Bytes a Snappy block of `compressed` bytes can expand to at most (a
// 3-byte copy element yields 64 bytes).
uint64_t SnappyExpansionBound(int64_t compressed) {
  return static_cast<uint64_t>(compressed) * 22 + 64;
}

}  // namespace

// ---------------------------------------------------------------------------
// TPacketMemoryStream

int64_t TPacketMemoryStream::ChooseCapacity(int64_t new_capacity) {
  if (new_capacity <= 0 || new_capacity == size_) return new_capacity;
  int64_t step;
  if (new_capacity > size_)
    step = size_ < 1024 ? 32 : size_ < 4096 ? 512 : 8192;
  else
    step = 32;
  return (new_capacity + step - 1) / step * step;
}

void TPacketMemoryStream::ThrowReadOnly() const { throw EPacketError(kErrorReadOnlyPacketStream); }

// ---------------------------------------------------------------------------
// TDataStreamWriter: primitives

TDataStreamWriter::TDataStreamWriter(TStream* stream, bool owns_stream, bool minimize)
    : FData(stream),
      FOwnsStream(owns_stream),
      FMinimize(minimize),
      mem_(dynamic_cast<TMemoryStream*>(stream)) {}

TDataStreamWriter::TDataStreamWriter(TMemoryStream* stream, bool minimize, std::nullptr_t)
    : FData(stream), FOwnsStream(false), FMinimize(minimize), mem_(stream) {}

TDataStreamWriter::~TDataStreamWriter() {
  if (FOwnsStream) delete FData;
}

int32_t TDataStreamWriter::Release() noexcept {
  const int32_t n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (n == 0) delete this;
  return n;
}

int64_t TDataStreamWriter::get_Size() { return FData->GetSize(); }

int64_t TDataStreamWriter::Remaining() {
  if (mem_) return mem_->Size() - mem_->Pos();
  return FData->GetSize() - FData->Position();
}

void TDataStreamWriter::ReadExact(void* dst, int64_t n) {
  if (n <= 0) return;
  if (mem_) {
    if (mem_->Pos() < 0 || n > mem_->Size() - mem_->Pos()) ReadError();
    std::memcpy(dst, mem_->Memory() + mem_->Pos(), static_cast<size_t>(n));
    mem_->SkipRead(n);
    return;
  }
  if (FData->Read(dst, n) != n) ReadError();
}

void TDataStreamWriter::WriteRawSlow(const void* src, int64_t n) {
  if (n <= 0) return;
  if (mem_) {
    if (!mem_->CanWriteInPlace(n)) mem_->Reserve(n);
    CopySmall(mem_->Memory() + mem_->Pos(), src, static_cast<size_t>(n));
    mem_->CommitInPlace(n);
    return;
  }
  FData->WriteBuffer(src, n);
}

bool TDataStreamWriter::Eof() { return FData->Position() >= FData->GetSize(); }
int64_t TDataStreamWriter::Pos() { return mem_ ? mem_->Pos() : FData->Position(); }
void TDataStreamWriter::Reset() { FData->SetPosition(0); }

int32_t TDataStreamWriter::GetAsInt() { return ReadPod<int32_t>(); }
uint16_t TDataStreamWriter::GetAsWord() { return ReadPod<uint16_t>(); }
uint32_t TDataStreamWriter::GetAsLongWord() { return ReadPod<uint32_t>(); }
uint8_t TDataStreamWriter::GetAsByte() { return ReadPod<uint8_t>(); }
bool TDataStreamWriter::GetAsBoolean() { return ReadPod<uint8_t>() != 0; }
double TDataStreamWriter::GetAsDouble() { return ReadPod<double>(); }
int64_t TDataStreamWriter::GetAsInt64() { return ReadPod<int64_t>(); }
uint64_t TDataStreamWriter::GetAsUInt64() { return ReadPod<uint64_t>(); }

std::string_view TDataStreamWriter::ReadPrefixedBytes(std::string& scratch) {
  const int32_t len = ReadPod<int32_t>();
  if (len < 1 || len > Remaining()) return {};
  if (mem_) {
    std::string_view v(reinterpret_cast<const char*>(mem_->Memory() + mem_->Pos()),
                       static_cast<size_t>(len));
    mem_->SkipRead(len);
    return v;
  }
  scratch.resize(static_cast<size_t>(len));
  ReadExact(scratch.data(), len);
  return scratch;
}

std::string TDataStreamWriter::GetAsUtf8String() {
  std::string scratch;
  return std::string(ReadPrefixedBytes(scratch));
}
std::string TDataStreamWriter::GetAsStr() { return GetAsUtf8String(); }
std::string TDataStreamWriter::GetAsAnsiStr() { return GetAsUtf8String(); }

std::u16string TDataStreamWriter::GetAsWideString() {
  std::string scratch;
  return Utf8ToUtf16(ReadPrefixedBytes(scratch));
}

std::string TDataStreamWriter::GetAsShortStr() {
  const uint8_t len = ReadPod<uint8_t>();
  std::string s(len, '\0');
  ReadExact(s.data(), len);
  return s;
}

double TDataStreamWriter::GetAsLocalDateTime() {
  const double d = ReadPod<double>();  // UTC on the wire
  return d == 0 ? d : UtcToLocal(d);
}

void TDataStreamWriter::GetBuff(void* data, int len) {
  if (!data || len <= 0) return;
  ReadExact(data, len);
}

// ---------------------------------------------------------------------------
// Writing primitives

void TDataStreamWriter::PutInt(int32_t value) { WritePod(value); }
void TDataStreamWriter::Put(bool value) { WritePod<uint8_t>(value ? 1 : 0); }
void TDataStreamWriter::PutDouble(double value) { WritePod(value); }
void TDataStreamWriter::PutInt64(int64_t value) { WritePod(value); }
void TDataStreamWriter::PutUInt64(uint64_t value) { WritePod(value); }
void TDataStreamWriter::PutByte(uint8_t value) { WritePod(value); }
void TDataStreamWriter::PutWord(uint16_t value) { WritePod(value); }
void TDataStreamWriter::PutLongWord(uint32_t value) { WritePod(value); }

void TDataStreamWriter::Put(std::string_view value) {
  WritePod(static_cast<int32_t>(value.size()));
  WriteRaw(value.data(), static_cast<int64_t>(value.size()));
}

void TDataStreamWriter::Put(std::u16string_view value) {
  const size_t n = Utf8Length(value);
  WritePod(static_cast<int32_t>(n));
  if (mem_) {
    if (!mem_->CanWriteInPlace(static_cast<int64_t>(n))) mem_->Reserve(static_cast<int64_t>(n));
    EncodeUtf8(value, mem_->Memory() + mem_->Pos());
    mem_->CommitInPlace(static_cast<int64_t>(n));
    return;
  }
  std::string buf(n, '\0');
  EncodeUtf8(value, reinterpret_cast<uint8_t*>(buf.data()));
  WriteRaw(buf.data(), static_cast<int64_t>(n));
}

void TDataStreamWriter::PutShortStr(std::string_view utf8) {
  const uint8_t len = static_cast<uint8_t>(utf8.size() & 0xFF);
  WritePod(len);
  WriteRaw(utf8.data(), len);
}

void TDataStreamWriter::PutUniversalDateTime(double value) {
  if (value != 0) value = LocalToUtc(value);
  WritePod(value);
}

void TDataStreamWriter::PutBuff(const void* data, int len) {
  if (!data || len <= 0) return;
  WriteRaw(data, len);
}

void TDataStreamWriter::NoShrink() {
  if (auto* s = dynamic_cast<TPacketMemoryStream*>(FData)) s->FNoShrink = true;
}

// ---------------------------------------------------------------------------
// Tagged values: writing

void TDataStreamWriter::WriteUtf8Text(std::u16string_view text, uint8_t long_tag) {
  if (text.empty()) {
    WritePod<uint8_t>(svConstEmptyStr);
    return;
  }
  // Short ASCII text, the usual case, in one pass.
  if (text.size() < 256 && mem_ && mem_->CanWriteInPlace(static_cast<int64_t>(text.size()) + 2)) {
    uint8_t* p = mem_->Memory() + mem_->Pos();
    const size_t i = NarrowAscii(text.data(), text.size(), p + 2);
    if (i == text.size()) {
      p[0] = svShortStr;
      p[1] = static_cast<uint8_t>(i);
      mem_->CommitInPlace(static_cast<int64_t>(i) + 2);
      return;
    }
  }
  const size_t n = Utf8Length(text);
  const size_t header = n < 256 ? 2 : 5;
  if (mem_) {
    if (!mem_->CanWriteInPlace(static_cast<int64_t>(header + n)))
      mem_->Reserve(static_cast<int64_t>(header + n));
    uint8_t* p = mem_->Memory() + mem_->Pos();
    if (n < 256) {
      p[0] = svShortStr;
      p[1] = static_cast<uint8_t>(n);
    } else {
      p[0] = long_tag;
      const int32_t len = static_cast<int32_t>(n);
      std::memcpy(p + 1, &len, 4);
    }
    EncodeUtf8(text, p + header);
    mem_->CommitInPlace(static_cast<int64_t>(header + n));
    return;
  }
  std::string buf(n, '\0');
  EncodeUtf8(text, reinterpret_cast<uint8_t*>(buf.data()));
  if (n < 256) {
    WritePod<uint8_t>(svShortStr);
    PutShortStr(buf);
  } else {
    WritePod<uint8_t>(long_tag);
    Put(std::string_view(buf));
  }
}

template <class T>
inline void TDataStreamWriter::WriteTagged(uint8_t tag, T v) {
  constexpr int64_t n = 1 + sizeof(T);
  if (mem_ && mem_->CanWriteInPlace(n)) {
    uint8_t* p = mem_->Memory() + mem_->Pos();
    p[0] = tag;
    std::memcpy(p + 1, &v, sizeof v);
    mem_->CommitInPlace(n);
    return;
  }
  WritePod<uint8_t>(tag);
  WritePod<T>(v);
}

// An integer value as the minimizing writer narrows it (Integer, Word and
// Int64 kinds only; `x` is the value, `kind` its kind).
inline void TDataStreamWriter::WriteNarrowedOrdinal(int64_t x, uint16_t kind) {
  if (x >= 0 && x < 255) {
    if (x == 0)
      WritePod<uint8_t>(svConst0);
    else
      WriteTagged<uint8_t>(svByte, static_cast<uint8_t>(x));
  } else if (x >= 255 && x < 65535) {
    WriteTagged<uint16_t>(svWord, static_cast<uint16_t>(x));
  } else if (kind == varInt64 && x >= 65535 && x < 2147483647) {
    WriteTagged<int32_t>(svInteger, static_cast<int32_t>(x));
  } else if (kind != varWord && x >= -126 && x < 0) {
    if (x == -1)
      WritePod<uint8_t>(svConstMinusOne);
    else
      WriteTagged<int8_t>(svShortInt, static_cast<int8_t>(x));
  } else if (kind == varInt64) {
    WriteTagged<int64_t>(svInt64, x);  // -1 and 0 were handled above
  } else if (kind == varInteger) {
    WriteTagged<int32_t>(svInteger, static_cast<int32_t>(x));
  } else {
    WriteTagged<uint16_t>(svWord, static_cast<uint16_t>(x));
  }
}

// The kinds of most messages, straight to their bytes (WriteValue's general
// rules give the same bytes); false for any other value.
inline bool TDataStreamWriter::WriteCommonLeaf(const Variant& value, bool narrow_ordinals) {
  const uint16_t t = value.Type();
  switch (t) {
    case varUString:
      WriteUtf8Text(value.WideView(), svUString);
      return true;
    case varInteger:
    case varWord:
    case varInt64:
      if (!narrow_ordinals) return false;
      WriteNarrowedOrdinal(t == varInteger ? int64_t{value.RawI32()}
                           : t == varWord  ? int64_t{value.RawU16()}
                                           : value.RawI64(),
                           t);
      return true;
    case varDouble:
      if (value.RawDouble() == 0)
        WritePod<uint8_t>(svConst0);
      else
        WriteTagged<double>(svDouble, value.RawDouble());
      return true;
    case varBoolean:
      WriteTagged<uint8_t>(svBoolean, value.RawBool() ? 1 : 0);
      return true;
    default:
      return false;
  }
}

void TDataStreamWriter::WritePacketValue(IPacket* p, int depth) {
  TReadablePacket* o = PacketObject(p);
  const std::string_view name = o->TypeName();
  const TVariantArray& items = o->Items();
  const size_t k = items.size();
  const size_t nlen = name.size();
  const bool short_name = nlen > 0 && nlen < 256;
  // The header in one piece: tag, count and name where the form has them.
  size_t hdr;
  if (k == 1 && short_name)
    hdr = 2 + nlen;
  else if (k <= 255 && short_name)
    hdr = 3 + nlen;
  else if (k <= 255 && nlen == 0)
    hdr = 2;
  else
    hdr = 0;  // the long form
  if (hdr && mem_ && mem_->CanWriteInPlace(static_cast<int64_t>(hdr))) {
    uint8_t* d = mem_->Memory() + mem_->Pos();
    if (k == 1 && short_name) {
      d[0] = svIPacketShortProp;
      d[1] = static_cast<uint8_t>(nlen);
      CopySmall(d + 2, name.data(), nlen);
    } else if (short_name) {
      d[0] = svIPacketSmallAndShort;
      d[1] = static_cast<uint8_t>(k);
      d[2] = static_cast<uint8_t>(nlen);
      CopySmall(d + 3, name.data(), nlen);
    } else {
      d[0] = svIPacketSmallNoName;
      d[1] = static_cast<uint8_t>(k);
    }
    mem_->CommitInPlace(static_cast<int64_t>(hdr));
  } else if (k == 1 && short_name) {
    uint8_t h[2] = {svIPacketShortProp, static_cast<uint8_t>(nlen)};
    WriteRaw(h, 2);
    WriteRaw(name.data(), static_cast<int64_t>(nlen));
  } else if (k <= 255 && short_name) {
    uint8_t h[3] = {svIPacketSmallAndShort, static_cast<uint8_t>(k), static_cast<uint8_t>(nlen)};
    WriteRaw(h, 3);
    WriteRaw(name.data(), static_cast<int64_t>(nlen));
  } else if (k <= 255 && nlen == 0) {
    uint8_t h[2] = {svIPacketSmallNoName, static_cast<uint8_t>(k)};
    WriteRaw(h, 2);
  } else {
    WritePod<uint8_t>(svIPacket);
    WritePod<int32_t>(static_cast<int32_t>(k));
    Put(std::string_view(name));
  }
  // The list is held by the packet, which the caller keeps alive. Leaves are
  // written here; the nesting limit is checked once for the whole level.
  if (k > 0 && depth + 1 > kMaxWriteNesting) throw Exception("Packet nesting too deep to write");
  for (const Variant& v : items) {
    // Common leaves, and properties (one value under a short name, the
    // usual member of a message) with their headers, are written here
    // without the calls through WriteValue and WritePacketValue.
    const uint16_t t = v.Type();
    if (t != varPacket && t != varUnknown) {
      if (WriteCommonLeaf(v, FMinimize)) continue;
    } else if ((t == varPacket || v.IntfHint() == kHintPacket) && v.Intf() &&
               depth + 2 <= kMaxWriteNesting) {
      const TReadablePacket* c = PacketObject(static_cast<IPacket*>(v.Intf()));
      const std::string_view cname = c->TypeName();
      if (c->Items().size() == 1 && !cname.empty() && cname.size() < 256 && mem_ &&
          mem_->CanWriteInPlace(static_cast<int64_t>(cname.size()) + 2)) {
        uint8_t* d = mem_->Memory() + mem_->Pos();
        d[0] = svIPacketShortProp;
        d[1] = static_cast<uint8_t>(cname.size());
        CopySmall(d + 2, cname.data(), cname.size());
        mem_->CommitInPlace(static_cast<int64_t>(cname.size()) + 2);
        const Variant& cv = c->Items()[0];
        if (!WriteCommonLeaf(cv, FMinimize)) WriteValue(cv, depth + 2, FMinimize);
        continue;
      }
    }
    WriteValue(v, depth + 1, FMinimize);
  }
}

void TDataStreamWriter::PutVar(const Variant& value) { WriteValue(value, 1, FMinimize); }

void TDataStreamWriter::_PutVar(const Variant& value) { WriteValue(value, 1, false); }

void TDataStreamWriter::WriteValue(const Variant& value, int depth, bool narrow_ordinals) {
  if (depth > kMaxWriteNesting) throw Exception("Packet nesting too deep to write");
  uint16_t t = value.Type();

  if (t == varUnknown || t == varPacket) {
    if (IPacket* p = PacketOfValue(value)) {
      WritePacketValue(p, depth);
      return;
    }
  } else if (WriteCommonLeaf(value, narrow_ordinals)) {
    return;
  }

  // Narrowing of ordinal kinds when minimizing: the value stays, the kind shrinks.
  if (narrow_ordinals) {
    int64_t x;
    bool narrow = false;
    if (t == varInteger) {
      x = value.RawI32();
      narrow = true;
    } else if (t == varWord) {
      x = value.RawU16();
      narrow = true;
    } else if (t == varInt64) {
      x = value.RawI64();
      narrow = true;
    }
    if (narrow) {
      if (x >= 0 && x < 255) {
        if (x == 0) {
          WritePod<uint8_t>(svConst0);
        } else {
          uint8_t b[2] = {svByte, static_cast<uint8_t>(x)};
          WriteRaw(b, 2);
        }
        return;
      }
      if (x >= 255 && x < 65535) {
        WritePod<uint8_t>(svWord);
        WritePod<uint16_t>(static_cast<uint16_t>(x));
        return;
      }
      if (t == varInt64 && x >= 65535 && x < 2147483647) {
        WritePod<uint8_t>(svInteger);
        WritePod<int32_t>(static_cast<int32_t>(x));
        return;
      }
      if (t != varWord && x >= -126 && x < 0) {
        if (x == -1) {
          WritePod<uint8_t>(svConstMinusOne);
        } else {
          uint8_t b[2] = {svShortInt, static_cast<uint8_t>(static_cast<int8_t>(x))};
          WriteRaw(b, 2);
        }
        return;
      }
    }
  }

  // Rule 1: numeric zero (not Boolean).
  if (VarTypeIsNumeric(t) && t != varBoolean && IsZeroNumber(value)) {
    WritePod<uint8_t>(svConst0);
    return;
  }
  // Rule 2: minus one of the signed kinds the constant stands for.
  if ((t == varInteger && value.RawI32() == -1) || (t == varShortInt && value.RawI8() == -1) ||
      (t == varInt64 && value.RawI64() == -1)) {
    WritePod<uint8_t>(svConstMinusOne);
    return;
  }
  // Rule 3: text.
  if (t == varOleStr || t == varUString) {
    WriteUtf8Text(value.WideView(), t == varOleStr ? svOleStr : svUString);
    return;
  }
  if (t == varString) {
    const std::string_view s = value.AnsiView();
    if (s.empty()) {
      WritePod<uint8_t>(svConstEmptyStr);
    } else if (s.size() < 256) {
      WritePod<uint8_t>(svShortStr);
      PutShortStr(s);
    } else {
      WritePod<uint8_t>(svAnsiString);
      Put(s);
    }
    return;
  }
  // Rule 4: packet references (also by reference).
  {
    const Variant& d = value.Deref();
    const uint16_t dt = d.Type();
    if (dt == varUnknown || dt == varPacket) {
      if (!d.Intf()) {
        WritePod<uint8_t>(svIPacketEmpty);
        return;
      }
      if (IPacket* p = PacketOfValue(d)) {
        WritePacketValue(p, depth);
        return;
      }
    } else if (dt == (varArray | varVariant)) {
      PacketPtr p;
      if (TryVarAsPacket(d, p)) {
        WritePacketValue(p.get(), depth);
        return;
      }
    }
  }
  // Rule 6: the kind's tag and payload.
  switch (t) {
    case varEmpty:
      WritePod<uint8_t>(svEmpty);
      return;
    case varNull:
      WritePod<uint8_t>(svNull);
      return;
    case varSmallint: {
      WritePod<uint8_t>(svSmallInt);
      WritePod(value.RawI16());
      return;
    }
    case varInteger: {
      uint8_t b[5] = {svInteger};
      const int32_t x = value.RawI32();
      std::memcpy(b + 1, &x, 4);
      WriteRaw(b, 5);
      return;
    }
    case varSingle:
      WritePod<uint8_t>(svSingle);
      WritePod<uint64_t>(WidenSingle(value.RawU32()));
      return;
    case varDouble: {
      uint8_t b[9] = {svDouble};
      const double x = value.RawDouble();
      std::memcpy(b + 1, &x, 8);
      WriteRaw(b, 9);
      return;
    }
    case varCurrency:
      WritePod<uint8_t>(svCurrency);
      WritePod<double>(static_cast<double>(value.RawI64()) / 10000.0);
      return;
    case varDate:
      WritePod<uint8_t>(svDate);
      PutUniversalDateTime(value.RawDouble());
      return;
    case varBoolean: {
      uint8_t b[2] = {svBoolean, static_cast<uint8_t>(value.RawBool() ? 1 : 0)};
      WriteRaw(b, 2);
      return;
    }
    case varShortInt: {
      uint8_t b[2] = {svShortInt, static_cast<uint8_t>(value.RawI8())};
      WriteRaw(b, 2);
      return;
    }
    case varByte: {
      uint8_t b[2] = {svByte, value.RawU8()};
      WriteRaw(b, 2);
      return;
    }
    case varWord:
      WritePod<uint8_t>(svWord);
      WritePod(value.RawU16());
      return;
    case varLongWord:
      WritePod<uint8_t>(svLongword);
      WritePod(value.RawU32());
      return;
    case varInt64:
      WritePod<uint8_t>(svInt64);
      WritePod(value.RawI64());
      return;
    case varUInt64:
      WritePod<uint8_t>(svUInt64);
      WritePod(value.RawU64());
      return;
    case varUnknown: {
      WritePod<uint8_t>(svRawPacket);
      IRawPacket* raw = RawPacketOfValue(value);
      if (!raw) {
        IInterface* obj = value.Intf();
        const std::string what = obj ? ClassNameOf(typeid(*obj)) : std::string("Unknown");
        throw Exception("Invalid Variant " + what + " in PutVar");
      }
      if (raw->Pos() > 0) raw->set_Size(raw->Pos());
      PutPacket(RefPtr<IRawPacket>(raw), true);
      return;
    }
    default:
      break;
  }
  if ((t & varArray) && !(t & varByRef)) {
    const VarArray* a = value.Array();
    const uint16_t elem = a->ElemType();
    if (const uint8_t tag = FixedArrayTag(elem)) {
      const int64_t bytes = static_cast<int64_t>(a->Count() * a->ElemSize());
      uint8_t b[5] = {tag};
      const int32_t count = static_cast<int32_t>(a->Count());
      std::memcpy(b + 1, &count, 4);
      WriteRaw(b, 5);
      WriteRaw(a->Data(), bytes);
      return;
    }
    if (elem == varOleStr || elem == varVariant) {
      WritePod<uint8_t>(elem == varOleStr ? svStringArray : svVariantArray);
      WritePod<int32_t>(static_cast<int32_t>(a->Count()));
      const Variant keep = value;  // the elements stay alive while written
      for (size_t i = 0; i < a->Count(); ++i) WriteValue(a->Items()[i], depth + 1, FMinimize);
      return;
    }
  }
  WritePod<uint8_t>(svError);
  throw Exception("Writing unsupported variant type ($" + HexCode(t) + ")!");
}

void TDataStreamWriter::PutPacket(const RefPtr<IRawPacket>& value, bool with_len) {
  if (!value) {
    if (with_len) PutInt(0);
    return;
  }
  int64_t count = value->Pos();
  if (count == 0) count = value->get_Size();
  if (with_len) PutInt(static_cast<int32_t>(count));
  if (count > 0) WriteRaw(value->RawData(), count);
}

void TDataStreamWriter::PutPacket(const PacketPtr& value) {
  if (!value) {
    WriteValue(Variant::FromUnknown(nullptr), 1, FMinimize);
    return;
  }
  WriteValue(PacketAsUnknown(value.get()), 1, FMinimize);
}

void TDataStreamWriter::PutConsts(std::initializer_list<TVarRec> args) {
  for (const TVarRec& a : args) {
    switch (a.Type()) {
      case TVarRec::vtInteger:
        PutInt(static_cast<int32_t>(a.Int()));
        break;
      case TVarRec::vtBoolean:
        Put(a.Int() != 0);
        break;
      case TVarRec::vtChar:
        PutByte(static_cast<uint8_t>(a.Int()));
        break;
      case TVarRec::vtExtended:
        PutDouble(a.Float());
        break;
      case TVarRec::vtString:
      case TVarRec::vtAnsiString:
        Put(a.Text());
        break;
      case TVarRec::vtCurrency:
        PutDouble(static_cast<double>(a.Int()) / 10000.0);
        break;
      case TVarRec::vtVariant:
        PutVar(*a.Var());
        break;
      case TVarRec::vtInterface: {
        IInterface* i = a.Intf();
        if (!i) break;
        if (auto* p = dynamic_cast<IPacket*>(i)) {
          WriteValue(PacketAsUnknown(p), 1, FMinimize);
        } else if (auto* r = dynamic_cast<IRawPacket*>(i)) {
          PutPacket(RefPtr<IRawPacket>(r), false);
        } else {
          throw Exception("Unsupported argument passed to DataStreamWriter.PutConsts ($" +
                          HexCode(a.Type()) + ")");
        }
        break;
      }
      case TVarRec::vtWideString:
      case TVarRec::vtUnicodeString:
        Put(a.WideText());
        break;
      case TVarRec::vtInt64:
        PutInt64(a.Int());
        break;
      default:
        throw Exception("Unsupported argument passed to DataStreamWriter.PutConsts ($" +
                        HexCode(a.Type()) + ")");
    }
  }
}

// ---------------------------------------------------------------------------
// Tagged values: reading

// The reader builds each value where it belongs: `slot` is an Empty value
// (a fresh element or local), so it is constructed over, not assigned to.
template <class T>
inline void Place(Variant& slot, T&& v) {
  new (&slot) Variant(std::forward<T>(v));
}

// Sources of bytes for the value reader: memory read in place, or any stream.
struct TDataStreamWriter::MemSource {
  const uint8_t* p;
  const uint8_t* end;

  int64_t Remaining() const { return end - p; }
  template <class T>
  T Pod() {
    if (static_cast<size_t>(end - p) < sizeof(T)) ReadError();
    T v;
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    return v;
  }
  void Exact(void* dst, int64_t n) {
    if (n <= 0) return;
    if (n > end - p) ReadError();
    std::memcpy(dst, p, static_cast<size_t>(n));
    p += n;
  }
  // `n` bytes, valid until the next read; n must not exceed Remaining().
  std::string_view Bytes(int64_t n) {
    if (n > end - p) ReadError();
    std::string_view v(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    p += n;
    return v;
  }
};

struct TDataStreamWriter::StreamSource {
  TDataStreamWriter* w;
  std::string scratch;

  int64_t Remaining() { return w->Remaining(); }
  template <class T>
  T Pod() {
    return w->ReadPod<T>();
  }
  void Exact(void* dst, int64_t n) { w->ReadExact(dst, n); }
  std::string_view Bytes(int64_t n) {
    scratch.resize(static_cast<size_t>(n));
    w->ReadExact(scratch.data(), n);
    return scratch;
  }
};

void TDataStreamWriter::GetAsVar(Variant& result) {
  if (mem_) {
    uint8_t* base = mem_->Memory();
    const int64_t pos = mem_->Pos(), size = mem_->Size();
    MemSource src{base + (pos < size ? pos : size), base + size};
    if (!base) src.p = src.end = nullptr;
    Variant v;
    try {
      ReadValueFrom(src, v, 1);
    } catch (...) {
      if (base) mem_->SetPosition(src.p - base);
      throw;
    }
    if (base) mem_->SetPosition(src.p - base);
    result = std::move(v);
    return;
  }
  StreamSource src{this, {}};
  Variant v;
  ReadValueFrom(src, v, 1);
  result = std::move(v);
}

PacketPtr TDataStreamWriter::GetAsPacket() {
  Variant v;
  GetAsVar(v);
  // A packet read here has no other holder: its reference moves over.
  if (v.Type() == varPacket && v.Intf())
    return PacketPtr::Adopt(static_cast<IPacket*>(v.TakeIntf()));
  return VarToPacket(v);
}

void TDataStreamWriter::ReadValue(Variant& result, int depth) {
  StreamSource src{this, {}};
  Variant v;
  ReadValueFrom(src, v, depth);
  result = std::move(v);
}

namespace {

template <class Source>
std::string_view ReadPrefixed(Source& src) {
  const int32_t len = src.template Pod<int32_t>();
  if (len < 1 || len > src.Remaining()) return {};
  return src.Bytes(len);
}

template <class Source>
std::string_view ReadShort(Source& src) {
  const uint8_t len = src.template Pod<uint8_t>();
  return src.Bytes(len);
}

}  // namespace

// Values that hold no other values: read in place by whichever loop meets
// them, so a packet's properties cost no call per value. False for a tag that
// starts a composite value (or is unknown).
template <class Source>
inline bool ReadLeafValue(Source& src, uint8_t tag, Variant& result) {
  switch (tag) {
    case svEmpty:
      Place(result, Variant());
      return true;
    case svNull:
    case svError:
      Place(result, Variant::Null());
      return true;
    case svSmallInt:
      Place(result, src.template Pod<int16_t>());
      return true;
    case svInteger:
      Place(result, src.template Pod<int32_t>());
      return true;
    case svSingle:
      Place(result, NarrowToSingle(src.template Pod<uint64_t>()));
      return true;
    case svDouble:
      Place(result, src.template Pod<double>());
      return true;
    case svCurrency: {
      const double d = src.template Pod<double>();
      try {
        Place(result, Variant::FromCurrency(d));
      } catch (const EVariantError&) {
        ReadError();
      }
      return true;
    }
    case svDate: {
      const double d = src.template Pod<double>();
      Place(result, Variant::FromDate(d == 0 ? d : UtcToLocal(d)));
      return true;
    }
    case svOleStr:
    case svUString:
      Place(result, Variant(ReadPrefixed(src)));
      return true;
    case svAnsiString:
      Place(result, Variant::FromAnsi(ReadPrefixed(src)));
      return true;
    case svBoolean:
      Place(result, src.template Pod<uint8_t>() != 0);
      return true;
    case svShortInt:
      Place(result, src.template Pod<int8_t>());
      return true;
    case svByte:
      Place(result, src.template Pod<uint8_t>());
      return true;
    case svWord:
      Place(result, src.template Pod<uint16_t>());
      return true;
    case svLongword:
      Place(result, src.template Pod<uint32_t>());
      return true;
    case svInt64:
      Place(result, src.template Pod<int64_t>());
      return true;
    case svUInt64:
      Place(result, src.template Pod<uint64_t>());
      return true;
    case svConst0:
      Place(result, uint8_t{0});
      return true;
    case svConstMinusOne:
      Place(result, int8_t{-1});
      return true;
    case svConstEmptyStr:
      Place(result, Variant(std::u16string_view()));
      return true;
    case svShortStr:
      Place(result, Variant(ReadShort(src)));
      return true;
    default:
      return false;
  }
}

template <class Source>
void TDataStreamWriter::ReadPacketValues(Source& src, Variant& result, std::string_view name,
                                         size_t count, int depth) {
  // The packet is made first and its values read straight into it. A name
  // read from a stream lives in a scratch buffer that the values reuse, so
  // the packet takes its copy before they are read.
  auto* packet = new TPacket(name);
  Place(result, TReadablePacket::AdoptAsValue(packet));
  if (count == 0) return;
  if (depth + 1 > kMaxPacketNesting) ReadError();
  TVariantArray& values = packet->Storage();
  values.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    Variant& slot = values.emplace_back();
    const uint8_t tag = src.template Pod<uint8_t>();
    if (ReadLeafValue(src, tag, slot)) continue;
    if (tag != svIPacketShortProp) {
      ReadCompositeFrom(src, tag, slot, depth + 1);
      continue;
    }
    // A property (one value under a short name), the usual member of a
    // message: made here, as ReadCompositeFrom would, without two calls.
    auto* prop = new TPacket(ReadShort(src));
    Place(slot, TReadablePacket::AdoptAsValue(prop));
    if (depth + 2 > kMaxPacketNesting) ReadError();
    TVariantArray& prop_values = prop->Storage();
    prop_values.reserve(1);
    Variant& prop_slot = prop_values.emplace_back();
    const uint8_t prop_tag = src.template Pod<uint8_t>();
    if (!ReadLeafValue(src, prop_tag, prop_slot))
      ReadCompositeFrom(src, prop_tag, prop_slot, depth + 2);
  }
}

template <class Source>
void TDataStreamWriter::ReadValueFrom(Source& src, Variant& result, int depth) {
  if (depth > kMaxPacketNesting) ReadError();
  const uint8_t tag = src.template Pod<uint8_t>();
  if (!ReadLeafValue(src, tag, result)) ReadCompositeFrom(src, tag, result, depth);
}

template <class Source>
void TDataStreamWriter::ReadCompositeFrom(Source& src, uint8_t tag, Variant& result, int depth) {
  switch (tag) {
    case svRawPacket: {
      const int32_t len = src.template Pod<int32_t>();
      if (len < 1) {
        Place(result, Variant::FromUnknown(nullptr));
        return;
      }
      if (len > src.Remaining()) ReadError();
      auto* rp = new TRawPacket(len, false);
      RefPtr<IRawPacket> hold(static_cast<IRawPacket*>(rp));
      src.Exact(rp->RawData(), len);
      Place(result, RawPacketAsUnknown(rp));
      return;
    }
    case svVariantArray:
    case svStringArray: {
      const int32_t count = src.template Pod<int32_t>();
      if (count < 0 || count > src.Remaining()) ReadError();
      Variant arr = Variant::MakeArray(tag == svStringArray ? varOleStr : varVariant,
                                       static_cast<size_t>(count));
      Variant* items = arr.MutableArray()->Items();
      for (int32_t i = 0; i < count; ++i) {
        const int64_t before = src.Remaining();
        ReadValueFrom(src, items[i], depth + 1);
        if (tag == svStringArray && items[i].Type() != varOleStr) {
          // Other values become their text. A packet's text quotes the text
          // of string arrays inside it, so nested ones would double it at
          // every level: text far longer than the element's bytes can
          // justify is refused.
          std::u16string text;
          try {
            text = items[i].ToU16String();
          } catch (const Exception&) {
            ReadError();
          }
          if (static_cast<int64_t>(text.size()) > kMaxTextPerByte * (before - src.Remaining()) + 64)
            ReadError();
          items[i] = Variant::FromOleStr(text);
        }
      }
      Place(result, std::move(arr));
      return;
    }
    case svIPacket: {
      const int32_t count = src.template Pod<int32_t>();
      if (count < 0 || count > src.Remaining()) ReadError();
      ReadPacketValues(src, result, ReadPrefixed(src), static_cast<size_t>(count), depth);
      return;
    }
    case svIPacketShortProp: {
      // Kept as read: building it with NewPacketOf would drop a raw packet
      // value (an Unknown that holds no packet), losing data.
      const std::string_view name = ReadShort(src);
      ReadPacketValues(src, result, name, 1, depth);
      return;
    }
    case svIPacketSmallNoName:
    case svIPacketSmallAndShort: {
      const uint8_t count = src.template Pod<uint8_t>();
      std::string_view name;
      if (tag == svIPacketSmallAndShort) name = ReadShort(src);
      if (count > src.Remaining()) ReadError();
      ReadPacketValues(src, result, name, count, depth);
      return;
    }
    case svIPacketEmpty:
      Place(result, TReadablePacket::AdoptAsValue(new TPacket()));
      return;
    default:
      break;
  }
  const uint16_t elem = FixedArrayElement(tag);
  if (!elem) ReadError();  // tags above 42
  const int32_t count = src.template Pod<int32_t>();
  if (count < 0) ReadError();
  const int64_t bytes =
      static_cast<int64_t>(count) * static_cast<int64_t>(VarArrayElementSize(elem));
  if (bytes > src.Remaining()) ReadError();
  Variant arr = Variant::MakeArray(elem, static_cast<size_t>(count));
  src.Exact(arr.MutableArray()->Data(), bytes);
  Place(result, std::move(arr));
}

// ---------------------------------------------------------------------------
// Raw bytes

RefPtr<IRawPacket> TDataStreamWriter::GetAsRawPacket(bool read_len_from_data, int len) {
  int64_t count;
  if (read_len_from_data) {
    count = ReadPod<int32_t>();
    if (count > Remaining()) ReadError();
  } else {
    const int64_t rem = Remaining();
    count = len;
    if (count == 0 || count > rem) count = rem;
  }
  if (count < 1) return nullptr;
  auto* rp = new TRawPacket(count, false);
  RefPtr<IRawPacket> r(rp);
  ReadExact(rp->RawData(), count);
  return r;
}

void TDataStreamWriter::ReadToPacket(const RefPtr<IRawPacket>& packet, bool read_len_from_data,
                                     int len) {
  int64_t count;
  if (read_len_from_data) {
    count = ReadPod<int32_t>();
    if (count > Remaining()) ReadError();
  } else {
    const int64_t rem = Remaining();
    count = len;
    if (count == 0 || count > rem) count = rem;
  }
  if (!packet) return;
  packet->Reset();
  if (count <= 0) {
    packet->set_Size(0);
    return;
  }
  if (packet->get_Size() < count) packet->set_Size(count);
  TRawPacket* target = RawPacketObject(packet.get());
  if (target && target->Buffer().ReadOnly()) throw EPacketError(kErrorReadOnlyPacketStream);
  ReadExact(packet->RawData(), count);
}

// ---------------------------------------------------------------------------
// Compression

void TDataStreamWriter::PutCompressed(const void* data, int len, TDataCompressionType compression) {
  if (!data) return;
  if (len <= 0) {
    PutInt(0);
    return;
  }
  if (compression == dcSnappy) {
    size_t max_len = snappy_max_compressed_length(static_cast<size_t>(len));
    std::string tmp;
    char* out;
    if (mem_) {
      mem_->Reserve(static_cast<int64_t>(4 + max_len));
      out = reinterpret_cast<char*>(mem_->Memory() + mem_->Pos() + 4);
    } else {
      tmp.resize(max_len);
      out = tmp.data();
    }
    size_t out_len = max_len;
    const snappy_status st =
        snappy_compress(static_cast<const char*>(data), static_cast<size_t>(len), out, &out_len);
    if (st != SNAPPY_OK)
      throw Exception("Data compression error (" + std::to_string(static_cast<int>(st)) + ")");
    const int32_t l = static_cast<int32_t>(out_len);
    if (mem_) {
      std::memcpy(mem_->Memory() + mem_->Pos(), &l, 4);
      mem_->CommitInPlace(static_cast<int64_t>(4 + out_len));
    } else {
      PutInt(l);
      WriteRaw(tmp.data(), l);
    }
    return;
  }
  PutInt(len);
  uLongf out_len = compressBound(static_cast<uLong>(len));
  std::string tmp(out_len, '\0');
  const int rc =
      compress2(reinterpret_cast<Bytef*>(tmp.data()), &out_len, static_cast<const Bytef*>(data),
                static_cast<uLong>(len), Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) throw Exception("Data compression error (" + std::to_string(rc) + ")");
  WriteRaw(tmp.data(), static_cast<int64_t>(out_len));
}

TMemBlock* TDataStreamWriter::ReadCompressedBlock(TDataCompressionType compression, int64_t& size) {
  size = 0;
  const int32_t header = ReadPod<int32_t>();
  if (header <= 0) return nullptr;
  if (compression == dcSnappy) {
    if (header > Remaining()) ReadError();
    std::string scratch;
    const char* src;
    if (mem_) {
      src = reinterpret_cast<const char*>(mem_->Memory() + mem_->Pos());
      mem_->SkipRead(header);
    } else {
      scratch.resize(static_cast<size_t>(header));
      ReadExact(scratch.data(), header);
      src = scratch.data();
    }
    // The uncompressed length: a varint of at most five bytes, the fifth below 16.
    uint64_t ulen = 0;
    int i = 0;
    for (;; ++i) {
      if (i >= header || i >= 5) throw Exception("Error getting compressed length");
      const uint8_t b = static_cast<uint8_t>(src[i]);
      if (i == 4 && b >= 16) throw Exception("Error getting compressed length");
      ulen |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) break;
    }
    if (ulen > SnappyExpansionBound(header)) throw Exception("Error decompressing data");
    TMemBlock* block = TMemBlock::Allocate(static_cast<int64_t>(ulen));
    size_t out_len = static_cast<size_t>(ulen);
    if (snappy_uncompress(src, static_cast<size_t>(header), reinterpret_cast<char*>(block->bytes()),
                          &out_len) != SNAPPY_OK ||
        out_len != ulen) {
      block->Release();
      throw Exception("Error decompressing data");
    }
    size = static_cast<int64_t>(ulen);
    return block;
  }

  // zlib: `header` is the uncompressed length; the stream follows. The
  // output grows as the stream delivers, so a false length costs nothing.
  const int64_t n = header;
  const int64_t rem = Remaining();
  std::string scratch;
  const Bytef* src;
  if (mem_) {
    src = mem_->Memory() + mem_->Pos();
  } else {
    scratch.resize(static_cast<size_t>(rem));
    const int64_t pos = FData->Position();
    ReadExact(scratch.data(), rem);
    FData->SetPosition(pos);
    src = reinterpret_cast<const Bytef*>(scratch.data());
  }
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw Exception("Error decompressing data");
  int64_t cap = n < 65536 ? n : 65536;
  TMemBlock* block = nullptr;
  try {
    block = TMemBlock::Allocate(cap);
    zs.next_in = const_cast<Bytef*>(src);
    zs.avail_in = rem > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<uInt>(rem);
    for (;;) {
      const int64_t produced = static_cast<int64_t>(zs.total_out);
      if (produced == cap) {
        if (cap == n) {
          // All declared bytes are out; the stream must end without more.
          Bytef probe;
          zs.next_out = &probe;
          zs.avail_out = 1;
          const int rc = inflate(&zs, Z_NO_FLUSH);
          if (rc == Z_STREAM_END && zs.avail_out == 1) break;
          throw Exception("Error decompressing data");
        }
        const int64_t next = cap * 2 < n ? cap * 2 : n;
        block = TMemBlock::Resize(block, next);
        cap = next;
      }
      zs.next_out = block->bytes() + produced;
      zs.avail_out = static_cast<uInt>(cap - produced);
      const int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) throw Exception("Error decompressing data");
      // Without output room used up, inflate stopped for want of input.
      if (zs.avail_out != 0) throw Exception("Error decompressing data");
    }
    if (static_cast<int64_t>(zs.total_out) != n) throw Exception("Error decompressing data");
  } catch (...) {
    inflateEnd(&zs);
    if (block) block->Release();
    throw;
  }
  const int64_t consumed = static_cast<int64_t>(zs.total_in);
  inflateEnd(&zs);
  if (mem_)
    mem_->SkipRead(consumed);
  else
    FData->Seek(consumed, TSeekOrigin::soCurrent);
  size = n;
  return block;
}

std::vector<uint8_t> TDataStreamWriter::GetCompressed(TDataCompressionType compression) {
  int64_t size = 0;
  TMemBlock* block = ReadCompressedBlock(compression, size);
  if (!block) return {};
  std::vector<uint8_t> out(block->bytes(), block->bytes() + size);
  block->Release();
  return out;
}

// ---------------------------------------------------------------------------
// TRawPacket

TRawPacket::TRawPacket(int64_t size, bool minimize)
    : TDataStreamWriter(&buffer_, minimize, nullptr) {
  if (size > 0) Buffer().SetSize(size);
  Buffer().SetPosition(0);
}

TRawPacket* TRawPacket::CreateCloned(TRawPacket* packet, int64_t len) {
  auto* view = new TRawPacket(0, false);
  view->Buffer().MakeView(packet->Buffer(), packet->Buffer().Pos(), len);
  view->FCloned = RefPtr<IRawPacket>(static_cast<IRawPacket*>(packet));
  view->FSize = len;
  return view;
}

void TRawPacket::Clear() {
  if (Buffer().ReadOnly()) {
    Buffer().AdoptBlock(nullptr, 0);
    FCloned.reset();
    FSize = -1;
    return;
  }
  Buffer().SetSize(0);
  Buffer().SetPosition(0);
}

void TRawPacket::CompressData(TDataCompressionType compression) {
  const int64_t len = Pos();
  TDataStreamWriter* w = new TDataStreamWriter(new TPacketMemoryStream, true, false);
  RefPtr<IDataStreamWriter> hold(w);
  static const uint8_t kNothing = 0;
  w->PutCompressed(len > 0 ? static_cast<const void*>(RawData()) : &kNothing, static_cast<int>(len),
                   compression);
  int64_t size = 0;
  TMemBlock* block = static_cast<TMemoryStream*>(w->get_AsStream())->TakeBlock(size);
  Buffer().AdoptBlock(block, size);
  Buffer().SetPosition(size);
  FCloned.reset();
  FSize = -1;
}

void TRawPacket::DecompressData(TDataCompressionType compression) {
  int64_t size = 0;
  TMemBlock* block = ReadCompressedBlock(compression, size);
  Buffer().AdoptBlock(block, size);
  FCloned.reset();
  FSize = -1;
}

int TRawPacket::ReadFromStream(TStream& stream, int size) {
  if (size < 0) size = 0;
  if (Buffer().ReadOnly()) {
    Buffer().AdoptBlock(nullptr, 0);
    FCloned.reset();
    FSize = -1;
  }
  Buffer().SetSize(size);
  int64_t done = 0;
  while (done < size) {
    const int64_t got = stream.Read(RawData() + done, size - done);
    if (got <= 0) break;
    done += got;
  }
  Buffer().SetPosition(size);
  return static_cast<int>(done);
}

int TRawPacket::WriteToStream(TStream& stream, int size) {
  int64_t n = size < 0 ? 0 : size;
  if (n > Buffer().Size()) n = Buffer().Size();
  if (n > 0) stream.WriteBuffer(RawData(), n);
  return static_cast<int>(n);
}

RefPtr<IRawPacket> TRawPacket::GetAsPacketClone(int len) {
  const int64_t rem = Buffer().Size() - Buffer().Pos();
  int64_t n = len;
  if (n == 0 || n > rem) n = rem;
  if (n <= 0) return nullptr;
  RefPtr<IRawPacket> view(static_cast<IRawPacket*>(CreateCloned(this, n)));
  Buffer().SkipRead(n);
  return view;
}

int64_t TRawPacket::get_Size() { return FSize >= 0 ? FSize : Buffer().Size(); }

void TRawPacket::set_Size(int64_t new_size) {
  if (Buffer().ReadOnly()) {
    FSize = new_size;
    return;
  }
  Buffer().SetSize(new_size);
}

RefPtr<IRawPacket> NewRawPacket(int64_t size, bool minimize) {
  return RefPtr<IRawPacket>(static_cast<IRawPacket*>(new TRawPacket(size, minimize)));
}

TRawPacket* RawPacketObject(IRawPacket* p) { return dynamic_cast<TRawPacket*>(p); }

Variant RawPacketAsUnknown(IRawPacket* p) { return Variant::FromUnknown(p, kHintRawPacket); }

IRawPacket* RawPacketOfValue(const Variant& value) noexcept {
  const Variant& v = value.Deref();
  if (v.Type() != varUnknown) return nullptr;
  return dynamic_cast<IRawPacket*>(v.Intf());
}

}  // namespace vt
