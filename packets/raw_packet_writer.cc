/*
 * Serializes values onto a TStream: untagged primitives (PutInt, PutDouble, strings with a length
 * prefix), tagged Variant values through PutVar, raw and tagged packets, and compressed blocks.
 * When the stream is a MemStream, `mem_` is set and most writers use the same in-place pattern:
 * check CanWriteInPlace or Reserve, write at Memory()+Pos(), then CommitInPlace to move the
 * position. Other streams get WritePod/WriteRaw or a temporary buffer. Tagged values go through
 * WriteValue, which tries WriteCommonLeaf first and then its numbered rules in order. Packets
 * recurse through WritePacketValue, with the depth checked against kMaxPacketNesting at each
 * level.
 */
#include <cstring>
#include <string>

#include "common/lib/class_name.h"
#include "packets/block_compression.h"
#include "packets/raw_packet.h"
#include "packets/raw_packet_internal.h"
#include "platform/ascii.h"
#include "platform/time_zone.h"
#include "platform/text.h"

namespace vt {

using raw_packet_detail::FixedArrayTag;
using raw_packet_detail::HexCode;
using raw_packet_detail::ReadError;

namespace {

// A Single travels as a double and must come back bit for bit, NaNs with
// their sign, payload and signalling bit included: the hardware conversion
// would quiet a signalling NaN, so NaNs are moved by hand, as bits.
uint64_t WidenSingle(uint32_t bits) {
  constexpr uint32_t kExponent = 0x7F800000;
  // A NaN is an all-ones exponent with a nonzero mantissa; infinities and ordinary values take the
  // conversion below.
  if ((bits & kExponent) == kExponent && (bits & 0x007FFFFF) != 0) {
    // Sign moves from bit 31 to bit 63 and the 23-bit mantissa is shifted up 29 places to fill the
    // top of the 52-bit one. For example, 0x7FA00000 becomes 0x7FF4000000000000, and the quiet bit
    // stays clear.
    return (uint64_t{bits & 0x80000000} << 32) | 0x7FF0000000000000 |
           (uint64_t{bits & 0x007FFFFF} << 29);
  }
  // Non-NaN values widen exactly, so the ordinary float-to-double conversion keeps every bit of
  // meaning.
  float f;
  std::memcpy(&f, &bits, 4);
  const double d = f;
  uint64_t out;
  std::memcpy(&out, &d, 8);
  return out;
}

bool IsZeroNumber(const Variant& v) {
  switch (v.Type()) {
    case kVarSmallint:
      return v.RawI16() == 0;
    case kVarInteger:
      return v.RawI32() == 0;
    case kVarSingle:
      return v.RawSingle() == 0;
    case kVarDouble:
      return v.RawDouble() == 0;
    case kVarCurrency:
      return v.RawI64() == 0;
    case kVarShortInt:
      return v.RawI8() == 0;
    case kVarByte:
      return v.RawU8() == 0;
    case kVarWord:
      return v.RawU16() == 0;
    case kVarLongWord:
      return v.RawU32() == 0;
    case kVarInt64:
      return v.RawI64() == 0;
    case kVarUInt64:
      return v.RawU64() == 0;
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TDataStreamWriter: primitives

TDataStreamWriter::TDataStreamWriter(TStream* stream, bool owns_stream, bool minimize)
    : stream_(stream),
      owns_stream_(owns_stream),
      minimize_(minimize),
      mem_(dynamic_cast<MemStream*>(stream)) {}

// Takes a MemStream directly, so no dynamic_cast is needed; the stream is never owned.
TDataStreamWriter::TDataStreamWriter(MemStream* stream, bool minimize, std::nullptr_t)
    : stream_(stream), owns_stream_(false), minimize_(minimize), mem_(stream) {}

TDataStreamWriter::~TDataStreamWriter() {
  if (owns_stream_) delete stream_;
}

int32_t TDataStreamWriter::Release() noexcept {
  // fetch_sub returns the old count, so subtracting one gives the count left. The writer deletes
  // itself when that reaches zero.
  const int32_t n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (n == 0) delete this;
  return n;
}

int64_t TDataStreamWriter::get_Size() { return stream_->GetSize(); }

int64_t TDataStreamWriter::Remaining() {
  // With a MemStream, the position and size are read directly rather than through the virtual
  // stream calls.
  if (mem_) return mem_->Size() - mem_->Pos();
  return stream_->GetSize() - stream_->Position();
}

void TDataStreamWriter::ReadExact(void* dst, int64_t n) {
  if (n <= 0) return;
  if (mem_) {
    // Checks the bounds before copying, so a short buffer raises ReadError and nothing is read
    // past the end. A negative position fails the same check.
    if (mem_->Pos() < 0 || n > mem_->Size() - mem_->Pos()) ReadError();
    std::memcpy(dst, mem_->Memory() + mem_->Pos(), static_cast<size_t>(n));
    mem_->SkipRead(n);
    return;
  }
  if (stream_->Read(dst, n) != n) ReadError();
}

void TDataStreamWriter::WriteRawSlow(const void* src, int64_t n) {
  if (n <= 0) return;
  if (mem_) {
    // Reserve grows and, if the block is shared, copies the buffer so that the copy below cannot
    // touch another stream's bytes.
    if (!mem_->CanWriteInPlace(n)) mem_->Reserve(n);
    CopySmall(mem_->Memory() + mem_->Pos(), src, static_cast<size_t>(n));
    mem_->CommitInPlace(n);
    return;
  }
  stream_->WriteBuffer(src, n);
}

// Always asks `stream_`, even when `mem_` is set.
bool TDataStreamWriter::Eof() { return stream_->Position() >= stream_->GetSize(); }
int64_t TDataStreamWriter::Pos() { return mem_ ? mem_->Pos() : stream_->Position(); }
void TDataStreamWriter::Reset() { stream_->SetPosition(0); }

// ---------------------------------------------------------------------------
// Writing primitives

void TDataStreamWriter::PutInt(int32_t value) { WritePod(value); }
// A bool is always one byte, 1 or 0, whatever the size of bool.
void TDataStreamWriter::Put(bool value) { WritePod<uint8_t>(value ? 1 : 0); }
void TDataStreamWriter::PutDouble(double value) { WritePod(value); }
void TDataStreamWriter::PutInt64(int64_t value) { WritePod(value); }
void TDataStreamWriter::PutUInt64(uint64_t value) { WritePod(value); }
void TDataStreamWriter::PutByte(uint8_t value) { WritePod(value); }
void TDataStreamWriter::PutWord(uint16_t value) { WritePod(value); }
void TDataStreamWriter::PutLongWord(uint32_t value) { WritePod(value); }

// Int32 byte count followed by the bytes themselves, with no terminator.
void TDataStreamWriter::Put(std::string_view value) {
  WritePod(static_cast<int32_t>(value.size()));
  WriteRaw(value.data(), static_cast<int64_t>(value.size()));
}

void TDataStreamWriter::Put(std::u16string_view value) {
  // The prefix is the UTF-8 byte count, not the UTF-16 unit count. It is measured first so that
  // the encoder can write straight into reserved room.
  const size_t n = Utf8LengthOfUtf16(value);
  WritePod(static_cast<int32_t>(n));
  if (mem_) {
    if (!mem_->CanWriteInPlace(static_cast<int64_t>(n))) mem_->Reserve(static_cast<int64_t>(n));
    EncodeUtf16AsUtf8(value, mem_->Memory() + mem_->Pos());
    mem_->CommitInPlace(static_cast<int64_t>(n));
    return;
  }
  std::string buf(n, '\0');
  EncodeUtf16AsUtf8(value, reinterpret_cast<uint8_t*>(buf.data()));
  WriteRaw(buf.data(), static_cast<int64_t>(n));
}

void TDataStreamWriter::PutShortStr(std::string_view utf8) {
  // Only the low 8 bits of the size are kept. The callers in this file pass strings shorter than
  // 256 bytes.
  const uint8_t len = static_cast<uint8_t>(utf8.size() & 0xFF);
  WritePod(len);
  WriteRaw(utf8.data(), len);
}

void TDataStreamWriter::PutUniversalDateTime(double value) {
  // Zero is written unchanged; any other value goes through LocalToUtc first.
  if (value != 0) value = LocalToUtc(value);
  WritePod(value);
}

void TDataStreamWriter::PutBuff(const void* data, int len) {
  // A null pointer or a non-positive length writes nothing, not even a length.
  if (!data || len <= 0) return;
  WriteRaw(data, len);
}

void TDataStreamWriter::NoShrink() {
  // Has an effect only when the stream is a TPacketMemoryStream; any other stream is left as it
  // is.
  if (auto* s = dynamic_cast<TPacketMemoryStream*>(stream_)) s->StopShrinking();
}

// ---------------------------------------------------------------------------
// Tagged values: writing

void TDataStreamWriter::WriteUtf8Text(std::u16string_view text, uint8_t long_tag) {
  // An empty string is the single byte svConstEmptyStr, with no length.
  if (text.empty()) {
    WritePod<uint8_t>(svConstEmptyStr);
    return;
  }
  // Short ASCII text, the usual case, in one pass.
  if (text.size() < 256 && mem_ && mem_->CanWriteInPlace(static_cast<int64_t>(text.size()) + 2)) {
    // NarrowAscii writes the text two bytes ahead and returns how many units it narrowed. If a
    // non-ASCII unit stops it early, nothing is committed, and the general path below overwrites
    // those bytes.
    uint8_t* p = mem_->Memory() + mem_->Pos();
    const size_t i = NarrowAscii(text.data(), text.size(), p + 2);
    if (i == text.size()) {
      p[0] = svShortStr;
      p[1] = static_cast<uint8_t>(i);
      mem_->CommitInPlace(static_cast<int64_t>(i) + 2);
      return;
    }
  }
  // The header is 2 bytes (svShortStr and a length byte) under 256 UTF-8 bytes, otherwise 5
  // (`long_tag` and an int32 length). For example, "héllo" is 5 units but 6 bytes, so it is
  // written as svShortStr, 6 and then the bytes.
  const size_t n = Utf8LengthOfUtf16(text);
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
    EncodeUtf16AsUtf8(text, p + header);
    mem_->CommitInPlace(static_cast<int64_t>(header + n));
    return;
  }
  // Without a MemStream, the text is encoded into a temporary buffer and written with the same
  // layout as the in-place branch.
  std::string buf(n, '\0');
  EncodeUtf16AsUtf8(text, reinterpret_cast<uint8_t*>(buf.data()));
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
  // One tag byte followed by the value's raw bytes. It is written in one piece when there is room,
  // otherwise with two WritePod calls.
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
  // 1 to 254 becomes svByte, and 0 becomes the single byte svConst0. 255 itself already falls into
  // the Word range below.
  if (x >= 0 && x < 255) {
    if (x == 0)
      WritePod<uint8_t>(svConst0);
    else
      WriteTagged<uint8_t>(svByte, static_cast<uint8_t>(x));
  } else if (x >= 255 && x < 65535) {
    // For example, 300 is written as svWord followed by 2 bytes.
    WriteTagged<uint16_t>(svWord, static_cast<uint16_t>(x));
  } else if (kind == kVarInt64 && x >= 65535 && x < 2147483647) {
    // Only Int64 values drop to a 4-byte Integer. For example, an Int64 of 70000 is written as
    // svInteger.
    WriteTagged<int32_t>(svInteger, static_cast<int32_t>(x));
  } else if (kind != kVarWord && x >= -126 && x < 0) {
    if (x == -1)
      WritePod<uint8_t>(svConstMinusOne);
    else
      WriteTagged<int8_t>(svShortInt, static_cast<int8_t>(x));
  } else if (kind == kVarInt64) {
    WriteTagged<int64_t>(svInt64, x);  // -1 and 0 were handled above
  } else if (kind == kVarInteger) {
    // For example, an Integer of -200 ends here, as the full 5-byte svInteger.
    WriteTagged<int32_t>(svInteger, static_cast<int32_t>(x));
  } else {
    // Only a Word of 65535 reaches this branch, since every smaller Word was caught above.
    WriteTagged<uint16_t>(svWord, static_cast<uint16_t>(x));
  }
}

// The kinds of most messages, straight to their bytes: the encoding of
// UString, Double and Boolean values, and the narrowing of Integer, Word and
// Int64 values when minimizing, lives here only. False for any other value.
inline bool TDataStreamWriter::WriteCommonLeaf(const Variant& value, bool narrow_ordinals) {
  // Returns true once the value is fully written. A false return means nothing was written and the
  // caller must encode the value itself.
  const uint16_t t = value.Type();
  switch (t) {
    case kVarUString:
      WriteUtf8Text(value.WideView(), svUString);
      return true;
    case kVarInteger:
    case kVarWord:
    case kVarInt64:
      // Without narrowing, these kinds are left to WriteValue's rules, so they keep their full
      // width there.
      if (!narrow_ordinals) return false;
      WriteNarrowedOrdinal(t == kVarInteger ? int64_t{value.RawI32()}
                           : t == kVarWord  ? int64_t{value.RawU16()}
                                            : value.RawI64(),
                           t);
      return true;
    case kVarDouble:
      // -0.0 compares equal to 0, so it is also written as svConst0.
      if (value.RawDouble() == 0)
        WritePod<uint8_t>(svConst0);
      else
        WriteTagged<double>(svDouble, value.RawDouble());
      return true;
    case kVarBoolean:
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
  // A name of 256 bytes or more, or an empty name with more than one item, forces the long form
  // below.
  const bool short_name = nlen > 0 && nlen < 256;
  // The header in one piece: tag, count and name where the form has them.
  size_t hdr;
  // Header sizes: one item under a short name needs tag, length byte and name, because the tag
  // stands for a single item and no count goes out. Small packets add a count byte. For example, 3
  // items named "Point" take 3 + 5 = 8 bytes.
  if (k == 1 && short_name)
    hdr = 2 + nlen;
  else if (k <= 255 && short_name)
    hdr = 3 + nlen;
  else if (k <= 255 && nlen == 0)
    hdr = 2;
  else
    hdr = 0;  // the long form
  // If there is no room in place, the same headers are written with WriteRaw in the branches
  // below.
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
    // The long form is tag, int32 item count and an int32-prefixed name.
    WritePod<uint8_t>(svIPacket);
    WritePod<int32_t>(static_cast<int32_t>(k));
    Put(std::string_view(name));
  }
  // The list is held by the packet, which the caller keeps alive. Leaves are
  // written here; the nesting limit is checked once for the whole level.
  if (k > 0 && depth + 1 > kMaxPacketNesting) throw Exception("Packet nesting too deep to write");
  for (const Variant& v : items) {
    // Common leaves, and properties (one value under a short name, the
    // usual member of a message) with their headers, are written here
    // without the calls through WriteValue and WritePacketValue.
    const uint16_t t = v.Type();
    // A packet or unknown value is never given to WriteCommonLeaf. Other values that it declines
    // fall through to WriteValue below.
    if (t != kVarPacket && t != kVarUnknown) {
      if (WriteCommonLeaf(v, minimize_)) continue;
    } else if ((t == kVarPacket || v.IntfHint() == kHintPacket) && v.Intf() &&
               depth + 2 <= kMaxPacketNesting) {
      const TReadablePacket* c = PacketObject(static_cast<IPacket*>(v.Intf()));
      const std::string_view cname = c->TypeName();
      // The child is inlined only when it is a one-item property with a short name and room in
      // place. Any other child goes through WriteValue.
      if (c->Items().size() == 1 && !cname.empty() && cname.size() < 256 && mem_ &&
          mem_->CanWriteInPlace(static_cast<int64_t>(cname.size()) + 2)) {
        uint8_t* d = mem_->Memory() + mem_->Pos();
        d[0] = svIPacketShortProp;
        d[1] = static_cast<uint8_t>(cname.size());
        CopySmall(d + 2, cname.data(), cname.size());
        mem_->CommitInPlace(static_cast<int64_t>(cname.size()) + 2);
        const Variant& cv = c->Items()[0];
        // The child's single value is tried as a common leaf first, and only otherwise goes
        // through WriteValue at the depth it would have reached by the long route.
        if (!WriteCommonLeaf(cv, minimize_)) WriteValue(cv, depth + 2, minimize_);
        continue;
      }
    }
    WriteValue(v, depth + 1, minimize_);
  }
}

// Starts at depth 1 and narrows integers when the writer was built with `minimize`.
void TDataStreamWriter::PutVar(const Variant& value) { WriteValue(value, 1, minimize_); }

// Only the top-level value is left unnarrowed. Values nested in packets or arrays still follow
// `minimize_`.
void TDataStreamWriter::PutVarUnnarrowed(const Variant& value) { WriteValue(value, 1, false); }

void TDataStreamWriter::WriteValue(const Variant& value, int depth, bool narrow_ordinals) {
  // What the readers refuse is not written (and a packet that holds itself
  // ends here instead of exhausting the stack).
  if (depth > kMaxPacketNesting) throw Exception("Packet nesting too deep to write");
  uint16_t t = value.Type();

  if (t == kVarUnknown || t == kVarPacket) {
    // If this returns no packet, the value falls through to the rules below.
    if (IPacket* p = PacketOfValue(value)) {
      WritePacketValue(p, depth);
      return;
    }
  } else if (WriteCommonLeaf(value, narrow_ordinals)) {
    return;
  }

  // Rule 1: numeric zero (not Boolean).
  if (VarTypeIsNumeric(t) && t != kVarBoolean && IsZeroNumber(value)) {
    WritePod<uint8_t>(svConst0);
    return;
  }
  // Rule 2: minus one of the signed kinds the constant stands for.
  if ((t == kVarInteger && value.RawI32() == -1) || (t == kVarShortInt && value.RawI8() == -1) ||
      (t == kVarInt64 && value.RawI64() == -1)) {
    WritePod<uint8_t>(svConstMinusOne);
    return;
  }
  // Rule 3: text (UString went as a common leaf).
  if (t == kVarOleStr) {
    WriteUtf8Text(value.WideView(), svOleStr);
    return;
  }
  if (t == kVarString) {
    // ANSI text uses the same three forms as wide text: an empty byte, svShortStr with a length
    // byte, or svAnsiString with an int32 length.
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
    // Deref lets a by-reference value reach the same packet handling as a direct one.
    const Variant& d = value.Deref();
    const uint16_t dt = d.Type();
    if (dt == kVarUnknown || dt == kVarPacket) {
      if (!d.Intf()) {
        // A packet reference with no object is the single byte svIPacketEmpty.
        WritePod<uint8_t>(svIPacketEmpty);
        return;
      }
      if (IPacket* p = PacketOfValue(d)) {
        WritePacketValue(p, depth);
        return;
      }
    } else if (dt == (kVarArray | kVarVariant)) {
      // A variant array is written as a packet only when TryVarAsPacket succeeds; otherwise it
      // goes on to the array handling below.
      PacketPtr p;
      if (TryVarAsPacket(d, p)) {
        WritePacketValue(p.get(), depth);
        return;
      }
    }
  }
  // Rule 6: the kind's tag and payload.
  switch (t) {
    case kVarEmpty:
      WritePod<uint8_t>(svEmpty);
      return;
    case kVarNull:
      WritePod<uint8_t>(svNull);
      return;
    case kVarSmallint: {
      WritePod<uint8_t>(svSmallInt);
      WritePod(value.RawI16());
      return;
    }
    case kVarInteger: {
      uint8_t b[5] = {svInteger};
      const int32_t x = value.RawI32();
      std::memcpy(b + 1, &x, 4);
      WriteRaw(b, 5);
      return;
    }
    case kVarSingle:
      WritePod<uint8_t>(svSingle);
      // The Single is written as 8 bytes in double form, with NaN bits kept by WidenSingle.
      WritePod<uint64_t>(WidenSingle(value.RawU32()));
      return;
    case kVarCurrency:
      WritePod<uint8_t>(svCurrency);
      // The raw currency integer is scaled down by 10000. For example, a raw value of 12345 is
      // written as the double 1.2345.
      WritePod<double>(static_cast<double>(value.RawI64()) / 10000.0);
      return;
    case kVarDate:
      WritePod<uint8_t>(svDate);
      // The date is converted to UTC by PutUniversalDateTime; a zero date stays zero.
      PutUniversalDateTime(value.RawDouble());
      return;
    case kVarShortInt: {
      uint8_t b[2] = {svShortInt, static_cast<uint8_t>(value.RawI8())};
      WriteRaw(b, 2);
      return;
    }
    case kVarByte: {
      uint8_t b[2] = {svByte, value.RawU8()};
      WriteRaw(b, 2);
      return;
    }
    case kVarWord:
      WritePod<uint8_t>(svWord);
      WritePod(value.RawU16());
      return;
    case kVarLongWord:
      WritePod<uint8_t>(svLongword);
      WritePod(value.RawU32());
      return;
    case kVarInt64:
      WritePod<uint8_t>(svInt64);
      WritePod(value.RawI64());
      return;
    case kVarUInt64:
      WritePod<uint8_t>(svUInt64);
      WritePod(value.RawU64());
      return;
    case kVarUnknown: {
      // The tag is written before the raw-packet check, so an exception below leaves it already in
      // the stream.
      WritePod<uint8_t>(svRawPacket);
      IRawPacket* raw = RawPacketOfValue(value);
      if (!raw) {
        IInterface* obj = value.Intf();
        const std::string what = obj ? ClassNameOf(typeid(*obj)) : std::string("Unknown");
        throw Exception("Invalid Variant " + what + " in PutVar");
      }
      // A raw packet with a nonzero position is cut to that position, so only the bytes up to it
      // are sent.
      if (raw->Pos() > 0) raw->set_Size(raw->Pos());
      PutPacket(RefPtr<IRawPacket>(raw), true);
      return;
    }
    default:
      break;
  }
  // By-reference arrays are skipped here and end in svError below.
  if ((t & kVarArray) && !(t & kVarByRef)) {
    const VarArray* a = value.Array();
    const uint16_t elem = a->ElemType();
    if (const uint8_t tag = FixedArrayTag(elem)) {
      // Fixed-size element arrays are tag, int32 count and the raw element bytes. For example, 3
      // four-byte elements take 5 + 12 bytes.
      const int64_t bytes = static_cast<int64_t>(a->Count() * a->ElemSize());
      uint8_t b[5] = {tag};
      const int32_t count = static_cast<int32_t>(a->Count());
      std::memcpy(b + 1, &count, 4);
      WriteRaw(b, 5);
      WriteRaw(a->Data(), bytes);
      return;
    }
    // String and variant arrays are tag and count, followed by each element as a full tagged value
    // one level deeper.
    if (elem == kVarOleStr || elem == kVarVariant) {
      WritePod<uint8_t>(elem == kVarOleStr ? svStringArray : svVariantArray);
      WritePod<int32_t>(static_cast<int32_t>(a->Count()));
      const Variant keep = value;  // the elements stay alive while written
      for (size_t i = 0; i < a->Count(); ++i) WriteValue(a->Items()[i], depth + 1, minimize_);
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
  // The position is the length when it is nonzero, otherwise the whole size. For example, position
  // 0, size 100 and a 60-byte buffer send 60 bytes.
  int64_t count = value->Pos();
  if (count == 0) count = value->get_Size();
  // A view's recorded size may exceed the bytes it has: only those go.
  if (TRawPacket* raw = RawPacketObject(value.get())) {
    const int64_t real = raw->Buffer().Size();
    if (count > real) count = real;
  }
  // A negative count is sent as zero bytes, with a zero length when `with_len` is set.
  if (count < 0) count = 0;
  if (with_len) PutInt(static_cast<int32_t>(count));
  if (count > 0) WriteRaw(value->RawData(), count);
}

void TDataStreamWriter::PutPacket(const PacketPtr& value) {
  if (!value) {
    // A null packet goes through WriteValue as a null unknown value, so it gets the same encoding
    // as any null packet reference.
    WriteValue(Variant::FromUnknown(nullptr), 1, minimize_);
    return;
  }
  WriteValue(PacketAsUnknown(value.get()), 1, minimize_);
}

void TDataStreamWriter::PutConsts(std::initializer_list<VarRec> args) {
  // Most kinds are written as untagged primitives. Only kVariant and packet interfaces produce
  // tagged values.
  for (const VarRec& a : args) {
    switch (a.Type()) {
      case VarRec::kInteger:
        PutInt(static_cast<int32_t>(a.Int()));
        break;
      case VarRec::kBoolean:
        Put(a.Int() != 0);
        break;
      case VarRec::kChar:
        PutByte(static_cast<uint8_t>(a.Int()));
        break;
      case VarRec::kExtended:
        PutDouble(a.Float());
        break;
      case VarRec::kString:
      case VarRec::kAnsiString:
        Put(a.Text());
        break;
      case VarRec::kCurrency:
        // Currency is scaled down by 10000, as in WriteValue.
        PutDouble(static_cast<double>(a.Int()) / 10000.0);
        break;
      case VarRec::kVariant:
        PutVar(*a.Var());
        break;
      case VarRec::kInterface: {
        IInterface* i = a.Intf();
        // A null interface writes nothing at all.
        if (!i) break;
        if (auto* p = dynamic_cast<IPacket*>(i)) {
          WriteValue(PacketAsUnknown(p), 1, minimize_);
        } else if (auto* r = dynamic_cast<IRawPacket*>(i)) {
          // A raw packet goes without a length prefix, so the bytes follow the previous argument
          // directly.
          PutPacket(RefPtr<IRawPacket>(r), false);
        } else {
          throw Exception("Unsupported argument passed to DataStreamWriter.PutConsts ($" +
                          HexCode(a.Type()) + ")");
        }
        break;
      }
      case VarRec::kWideString:
      case VarRec::kUnicodeString:
        Put(a.WideText());
        break;
      case VarRec::kInt64:
        PutInt64(a.Int());
        break;
      default:
        throw Exception("Unsupported argument passed to DataStreamWriter.PutConsts ($" +
                        HexCode(a.Type()) + ")");
    }
  }
}

// ---------------------------------------------------------------------------
// Compression

void TDataStreamWriter::PutCompressed(const void* data, int len, TDataCompressionType compression) {
  // Null data writes nothing. A non-positive length writes only an int32 zero.
  if (!data) return;
  if (len <= 0) {
    PutInt(0);
    return;
  }
  if (compression == dcSnappy) {
    const size_t max_len = SnappyMaxCompressedLength(static_cast<size_t>(len));
    if (mem_) {
      // Straight into the buffer, behind the room for the length.
      mem_->Reserve(static_cast<int64_t>(4 + max_len));
      uint8_t* at = mem_->Memory() + mem_->Pos();
      const size_t out_len =
          SnappyCompress(data, static_cast<size_t>(len), reinterpret_cast<char*>(at + 4));
      const int32_t l = static_cast<int32_t>(out_len);
      std::memcpy(at, &l, 4);
      mem_->CommitInPlace(static_cast<int64_t>(4 + out_len));
      return;
    }
    std::string tmp(max_len, '\0');
    const size_t out_len = SnappyCompress(data, static_cast<size_t>(len), tmp.data());
    PutInt(static_cast<int32_t>(out_len));
    WriteRaw(tmp.data(), static_cast<int64_t>(out_len));
    return;
  }
  // The Zlib form puts the uncompressed length first and then the compressed bytes, with no
  // compressed length. The Snappy form above puts the compressed length first.
  PutInt(len);
  ByteBlock block = ZlibCompress(data, static_cast<size_t>(len));
  WriteRaw(block.data(), block.size());
}

}  // namespace vt
