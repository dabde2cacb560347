#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "packets/block_compression.h"
#include "packets/raw_packet.h"
#include "packets/raw_packet_internal.h"
#include "platform/time_zone.h"
#include "platform/text.h"

namespace vt {

using raw_packet_detail::FixedArrayElement;
using raw_packet_detail::ReadError;

namespace {

// Text a value of a string array read as another kind may take, per byte of
// its encoding (escapes, numbers and dates stay well below).
constexpr int64_t kMaxTextPerByte = 8;

// A Single travels as a double and must come back bit for bit, NaNs with
// their sign, payload and signalling bit included: the hardware conversion
// would quiet a signalling NaN, so NaNs are moved by hand, as bits.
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

}  // namespace

// ---------------------------------------------------------------------------
// Primitives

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
// Tagged values: reading

// The reader builds each value where it belongs: `slot` is an Empty value
// (a fresh element or local), so it is constructed over, not assigned to.
template <class T>
inline void Place(Variant& slot, T&& v) {
  new (&slot) Variant(std::forward<T>(v));
}

// Sources of bytes for the value reader: memory read in place, or any stream.
// Containers reserve room for the elements their header claims only while
// the claims of the whole value, all levels together, stay within the bytes
// it was read from (each element takes at least one byte, so an honest
// message never runs out); past that, elements are added as they arrive.
// A header claiming the rest of the message at every level thus costs no
// more memory than the elements actually there.
class ClaimBudget {
 public:
  explicit ClaimBudget(int64_t bytes) : left_(bytes) {}
  bool Claim(int64_t count) {
    if (count > left_) return false;
    left_ -= count;
    return true;
  }

 private:
  int64_t left_;
};

struct TDataStreamWriter::MemSource {
  const uint8_t* p;
  const uint8_t* end;
  ClaimBudget budget{end - p};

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
  ClaimBudget budget{w->Remaining()};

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

// Runs a read of outside bytes; running out of memory on the way (a block of
// a raw packet, text, an array) is a failure of the read like any other.
template <class Read>
void ReadOrFail(Read&& read) {
  try {
    read();
  } catch (const std::bad_alloc&) {
    ReadError();
  } catch (const std::length_error&) {
    ReadError();
  } catch (const StreamError&) {
    ReadError();
  }
}

void TDataStreamWriter::GetAsVar(Variant& result) {
  Variant v;
  if (mem_) {
    uint8_t* base = mem_->Memory();
    const int64_t pos = mem_->Pos(), size = mem_->Size();
    MemSource src{base + (pos < size ? pos : size), base + size};
    if (!base) src.p = src.end = nullptr;
    try {
      ReadOrFail([&] { ReadValueFrom(src, v, 1); });
    } catch (...) {
      if (base) mem_->SetPosition(src.p - base);
      throw;
    }
    if (base) mem_->SetPosition(src.p - base);
  } else {
    StreamSource src{this, {}};
    ReadOrFail([&] { ReadValueFrom(src, v, 1); });
  }
  result = std::move(v);
}

PacketPtr TDataStreamWriter::GetAsPacket() {
  Variant v;
  GetAsVar(v);
  // A packet read here has no other holder: its reference moves over.
  if (v.Type() == kVarPacket && v.Intf())
    return PacketPtr::Adopt(static_cast<IPacket*>(v.TakeIntf()));
  return VarToPacket(v);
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
      } catch (const VariantError&) {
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
  if (src.budget.Claim(static_cast<int64_t>(count))) values.reserve(count);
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
      auto read_element = [&](Variant& slot) {
        const int64_t before = src.Remaining();
        ReadValueFrom(src, slot, depth + 1);
        if (tag == svStringArray && slot.Type() != kVarOleStr) {
          // Other values become their text. A packet's text quotes the text
          // of string arrays inside it, so nested ones would double it at
          // every level: text far longer than the element's bytes can
          // justify is refused.
          std::u16string text;
          try {
            text = slot.ToU16String();
          } catch (const Exception&) {
            ReadError();
          }
          if (static_cast<int64_t>(text.size()) > kMaxTextPerByte * (before - src.Remaining()) + 64)
            ReadError();
          slot = Variant::FromOleStr(text);
        }
      };
      const uint16_t elem = tag == svStringArray ? kVarOleStr : kVarVariant;
      const size_t n = static_cast<size_t>(count);
      if (src.budget.Claim(count)) {
        Variant arr = Variant::MakeArray(elem, n);
        Variant* items = arr.MutableArray()->Items();
        for (size_t i = 0; i < n; ++i) read_element(items[i]);
        Place(result, std::move(arr));
        return;
      }
      TVariantArray arrived;
      for (size_t i = 0; i < n; ++i) read_element(arrived.emplace_back());
      Variant arr = Variant::MakeArray(elem, n);
      Variant* items = arr.MutableArray()->Items();
      for (size_t i = 0; i < n; ++i) items[i] = std::move(arrived[i]);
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
  // Every byte is read over; a read that fails drops the array.
  Variant arr = Variant::MakeArrayForOverwrite(elem, static_cast<size_t>(count));
  src.Exact(arr.MutableArray()->Data(), bytes);
  Place(result, std::move(arr));
}

// ---------------------------------------------------------------------------
// Raw bytes

int64_t TDataStreamWriter::RawByteCount(bool read_len_from_data, int len) {
  if (read_len_from_data) {
    const int64_t count = ReadPod<int32_t>();
    if (count > Remaining()) ReadError();
    return count;
  }
  const int64_t rem = Remaining();
  return len == 0 || len > rem ? rem : len;
}

RefPtr<IRawPacket> TDataStreamWriter::GetAsRawPacket(bool read_len_from_data, int len) {
  const int64_t count = RawByteCount(read_len_from_data, len);
  if (count < 1) return nullptr;
  RefPtr<IRawPacket> r;
  ReadOrFail([&] {
    auto* rp = new TRawPacket(count, false);
    r = RefPtr<IRawPacket>(static_cast<IRawPacket*>(rp));
    ReadExact(rp->RawData(), count);
  });
  return r;
}

void TDataStreamWriter::ReadToPacket(const RefPtr<IRawPacket>& packet, bool read_len_from_data,
                                     int len) {
  const int64_t count = RawByteCount(read_len_from_data, len);
  if (!packet) return;
  packet->Reset();
  if (count <= 0) {
    packet->set_Size(0);
    return;
  }
  // A view refuses before its size changes: it must not claim bytes that
  // were never read into it.
  TRawPacket* target = RawPacketObject(packet.get());
  if (target && target->Buffer().ReadOnly()) throw EPacketError(kErrorReadOnlyPacketStream);
  if (packet->get_Size() < count) ReadOrFail([&] { packet->set_Size(count); });
  // Views of the target keep the bytes they were cut from.
  uint8_t* dst = target ? target->Buffer().MemoryToOverwrite(count) : packet->RawData();
  ReadExact(dst, count);
}

// ---------------------------------------------------------------------------
// Compression

ByteBlock TDataStreamWriter::ReadCompressedBlock(TDataCompressionType compression) {
  const int32_t header = ReadPod<int32_t>();
  if (header <= 0) return ByteBlock();
  if (compression == dcSnappy) {
    if (header > Remaining()) ReadError();
    if (mem_) {
      const char* block = reinterpret_cast<const char*>(mem_->Memory() + mem_->Pos());
      mem_->SkipRead(header);
      return SnappyUncompress(block, static_cast<size_t>(header));
    }
    std::string scratch(static_cast<size_t>(header), '\0');
    ReadExact(scratch.data(), header);
    return SnappyUncompress(scratch.data(), scratch.size());
  }

  // zlib: `header` is the uncompressed length; the stream follows.
  const int64_t rem = Remaining();
  size_t consumed = 0;
  ByteBlock block;
  if (mem_) {
    block =
        ZlibUncompress(mem_->Memory() + mem_->Pos(), static_cast<size_t>(rem), header, consumed);
    mem_->SkipRead(static_cast<int64_t>(consumed));
    return block;
  }
  std::string scratch(static_cast<size_t>(rem), '\0');
  const int64_t pos = stream_->Position();
  ReadExact(scratch.data(), rem);
  stream_->SetPosition(pos);
  block = ZlibUncompress(reinterpret_cast<const uint8_t*>(scratch.data()), scratch.size(), header,
                         consumed);
  stream_->Seek(static_cast<int64_t>(consumed), SeekOrigin::kCurrent);
  return block;
}

std::vector<uint8_t> TDataStreamWriter::GetCompressed(TDataCompressionType compression) {
  ByteBlock block = ReadCompressedBlock(compression);
  if (block.empty()) return {};
  return std::vector<uint8_t>(block.data(), block.data() + block.size());
}

}  // namespace vt
