// The binary form of packets: TDataStreamWriter reads and writes untagged
// primitives and tagged values over any stream; TRawPacket owns an in-memory
// buffer (TPacketMemoryStream) that it can compress, decompress and hand out
// read-only views of.
//
// The encoding has no header of its own: a packet on the wire is its tagged
// value. Multi-byte numbers are little-endian; text is UTF-8.
//
// Contract on input from outside: every read that finds too few bytes, an
// unknown tag, a negative or oversized count, or nesting deeper than
// kMaxPacketNesting fails with EPacketError "Error Reading Packet Data"
// without reading outside the buffer; so does running out of memory. Memory
// stays proportional to the input: the element counts that headers claim,
// all levels together, reserve room only within the bytes of the value
// (past that, elements are stored as they arrive). Corrupt compressed
// blocks fail with "Error decompressing data" / "Error getting compressed
// length" (block_compression.h). The writer refuses values nested deeper
// than kMaxPacketNesting ("Packet nesting too deep to write"), so whatever
// it writes reads back.
//
// Views (GetAsPacketClone) keep their bytes whatever happens to the source
// afterwards: writes, refills (ReadFromStream, ReadToPacket), resizing.
//
// Thread safety: none. A writer, a raw packet and a view are each used by one
// thread at a time; a view and its source may be used on different threads.
#ifndef VT_PACKETS_RAW_PACKET_H_
#define VT_PACKETS_RAW_PACKET_H_

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/lib/interfaces.h"
#include "common/lib/variant.h"
#include "packets/block_compression.h"
#include "packets/packet.h"
#include "packets/packet_error.h"
#include "packets/stream.h"

namespace vt {

enum TDataCompressionType { dcZLib, dcSnappy };

// Tags of tagged values.
enum TShortVariantType : uint8_t {
  svEmpty = 0,
  svNull = 1,
  svSmallInt = 2,
  svInteger = 3,
  svSingle = 4,
  svDouble = 5,
  svCurrency = 6,
  svDate = 7,
  svOleStr = 8,
  svBoolean = 9,
  svShortInt = 10,
  svRawPacket = 11,
  svByte = 12,
  svWord = 13,
  svLongword = 14,
  svInt64 = 15,
  svUInt64 = 16,
  svAnsiString = 17,
  svUString = 18,
  svInt64Array = 19,
  svByteArray = 20,
  svSingleArray = 21,
  svShortIntArray = 22,
  svDoubleArray = 23,
  svDateArray = 24,
  svBooleanArray = 25,
  svWordArray = 26,
  svLongwordArray = 27,
  svIntArray = 28,
  svVariantArray = 29,
  svStringArray = 30,
  svConst0 = 31,
  svConstMinusOne = 32,
  svConstEmptyStr = 33,
  svIPacket = 34,
  svError = 35,
  svSmallIntArray = 36,
  svUInt64Array = 37,
  svShortStr = 38,
  svIPacketShortProp = 39,
  svIPacketSmallNoName = 40,
  svIPacketSmallAndShort = 41,
  svIPacketEmpty = 42,
};

// One argument of PutConsts (an untagged sequence). The type codes are the
// ones the error text reports for unsupported arguments.
class VarRec {
 public:
  enum VType : uint8_t {
    kInteger = 0,
    kBoolean = 1,
    kChar = 2,
    kExtended = 3,
    kString = 4,
    kPointer = 5,
    kPChar = 6,
    kObject = 7,
    kClass = 8,
    kWideChar = 9,
    kPWideChar = 10,
    kAnsiString = 11,
    kCurrency = 12,
    kVariant = 13,
    kInterface = 14,
    kWideString = 15,
    kInt64 = 16,
    kUnicodeString = 17,
  };

  // Integers up to 32 bits are Integer arguments, wider ones Int64.
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          !std::is_same_v<T, char> && !std::is_same_v<T, char16_t>,
                                      int> = 0>
  VarRec(T v) : type_(sizeof(T) <= 4 ? kInteger : kInt64) {
    u_.i64 = static_cast<int64_t>(v);
  }
  VarRec(bool v) : type_(kBoolean) { u_.i64 = v; }
  VarRec(char v) : type_(kChar) { u_.i64 = static_cast<unsigned char>(v); }
  VarRec(char16_t v) : type_(kWideChar) { u_.i64 = v; }
  VarRec(double v) : type_(kExtended) { u_.d = v; }
  // 8-bit text, written as it is.
  VarRec(const char* v) : type_(kAnsiString), text_(v) {}
  VarRec(std::string_view v) : type_(kAnsiString), text_(v) {}
  VarRec(const std::string& v) : type_(kAnsiString), text_(v) {}
  // UTF-16 text, written as UTF-8.
  VarRec(std::u16string_view v) : type_(kUnicodeString), wtext_(v) {}
  VarRec(const std::u16string& v) : type_(kUnicodeString), wtext_(v) {}
  VarRec(const Variant& v) : type_(kVariant) { u_.var = &v; }
  VarRec(IInterface* v) : type_(kInterface) { u_.intf = v; }
  template <class T>
  VarRec(const RefPtr<T>& v) : type_(kInterface) {
    u_.intf = v.get();
  }
  VarRec(const void* v) : type_(kPointer) { u_.ptr = v; }
  static VarRec Currency(int64_t scaled) {
    VarRec r(int64_t{scaled});
    r.type_ = kCurrency;
    return r;
  }

  VType Type() const { return type_; }
  int64_t Int() const { return u_.i64; }
  double Float() const { return u_.d; }
  std::string_view Text() const { return text_; }
  std::u16string_view WideText() const { return wtext_; }
  const Variant* Var() const { return u_.var; }
  IInterface* Intf() const { return u_.intf; }

 private:
  VType type_;
  union {
    int64_t i64;
    double d;
    const Variant* var;
    IInterface* intf;
    const void* ptr;
  } u_{};
  std::string_view text_;
  std::u16string_view wtext_;
};

class IRawPacket;

// {84D9C282-8F0B-438A-B030-F93E9B61F9C4}
class IDataStreamWriter : public IInterface {
 public:
  virtual bool Eof() = 0;
  virtual int64_t Pos() = 0;
  virtual void Reset() = 0;
  virtual int32_t GetAsInt() = 0;
  virtual std::string GetAsStr() = 0;
  virtual std::string GetAsAnsiStr() = 0;
  virtual std::string GetAsUtf8String() = 0;
  virtual uint16_t GetAsWord() = 0;
  virtual uint32_t GetAsLongWord() = 0;
  virtual uint8_t GetAsByte() = 0;
  virtual bool GetAsBoolean() = 0;
  virtual void GetAsVar(Variant& result) = 0;
  virtual double GetAsLocalDateTime() = 0;
  virtual double GetAsDouble() = 0;
  virtual int64_t GetAsInt64() = 0;
  virtual uint64_t GetAsUInt64() = 0;
  virtual void PutInt(int32_t value) = 0;
  virtual void Put(bool value) = 0;
  // 8-bit or UTF-8 text: 4-byte length and the bytes as they are.
  virtual void Put(std::string_view value) = 0;
  virtual void PutUniversalDateTime(double value) = 0;
  virtual void PutVar(const Variant& value) = 0;
  virtual void PutConsts(std::initializer_list<VarRec> args) = 0;
  // UTF-16 text: converted to UTF-8, then as Put(std::string_view).
  virtual void Put(std::u16string_view value) = 0;
  virtual void PutDouble(double value) = 0;
  virtual void PutInt64(int64_t value) = 0;
  virtual void PutUInt64(uint64_t value) = 0;
  virtual void PutByte(uint8_t value) = 0;
  virtual void PutWord(uint16_t value) = 0;
  virtual void PutLongWord(uint32_t value) = 0;
  virtual void PutPacket(const RefPtr<IRawPacket>& value, bool with_len) = 0;
  virtual void PutPacket(const PacketPtr& value) = 0;
  virtual void PutCompressed(const void* data, int len, TDataCompressionType compression) = 0;
  virtual void PutBuff(const void* data, int len) = 0;
  virtual void NoShrink() = 0;
  virtual TStream* get_AsStream() = 0;
  virtual RefPtr<IRawPacket> GetAsRawPacket(bool read_len_from_data, int len) = 0;
  virtual void ReadToPacket(const RefPtr<IRawPacket>& packet, bool read_len_from_data, int len) = 0;
  virtual PacketPtr GetAsPacket() = 0;
  virtual std::vector<uint8_t> GetCompressed(TDataCompressionType compression) = 0;
  virtual void GetBuff(void* data, int len) = 0;

  void Put(const char* value) { Put(std::string_view(value)); }
  void Put(const std::string& value) { Put(std::string_view(value)); }
  void Put(const std::u16string& value) { Put(std::u16string_view(value)); }
  Variant GetAsVar() {
    Variant v;
    GetAsVar(v);
    return v;
  }

 protected:
  ~IDataStreamWriter() = default;
};

// {B86CA087-C59F-402D-89AB-FB696EEDFD02}
class IRawPacket : public virtual IDataStreamWriter {
 public:
  virtual void Clear() = 0;
  virtual void CompressData(TDataCompressionType compression) = 0;
  virtual void DecompressData(TDataCompressionType compression) = 0;
  virtual int ReadFromStream(TStream& stream, int size) = 0;
  virtual int WriteToStream(TStream& stream, int size) = 0;
  virtual RefPtr<IRawPacket> GetAsPacketClone(int len) = 0;
  virtual uint8_t* RawData() = 0;
  virtual int64_t get_Size() = 0;
  virtual void set_Size(int64_t new_size) = 0;

  // Bytes written so far when writing from the start: the position.
  int64_t Len() { return Pos(); }

 protected:
  ~IRawPacket() = default;
};

// The growable buffer under a raw packet: growth in steps, an optional
// no-shrink mode, and read-only views.
class TPacketMemoryStream : public MemStream {
 public:
  // From now on a smaller capacity keeps the current block (a receive
  // buffer reused across messages).
  void StopShrinking() noexcept { no_shrink_ = true; }

 protected:
  int64_t ChooseCapacity(int64_t new_capacity) override;
  bool KeepsBlockOnShrink() const override { return no_shrink_; }
  [[noreturn]] void ThrowReadOnly() const override;

 private:
  bool no_shrink_ = false;
};

class TDataStreamWriter : public virtual IDataStreamWriter {
 public:
  TDataStreamWriter(TStream* stream, bool owns_stream, bool minimize);
  // For derived writers over their own memory stream (not yet constructed).
  TDataStreamWriter(MemStream* stream, bool minimize, std::nullptr_t);
  TDataStreamWriter(const TDataStreamWriter&) = delete;
  TDataStreamWriter& operator=(const TDataStreamWriter&) = delete;

  int32_t AddRef() noexcept override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  int32_t Release() noexcept override;

  bool Eof() override;
  int64_t Pos() override;
  void Reset() override;
  int32_t GetAsInt() override;
  std::string GetAsStr() override;
  std::string GetAsAnsiStr() override;
  std::string GetAsUtf8String() override;
  uint16_t GetAsWord() override;
  uint32_t GetAsLongWord() override;
  uint8_t GetAsByte() override;
  bool GetAsBoolean() override;
  void GetAsVar(Variant& result) override;
  using IDataStreamWriter::GetAsVar;
  double GetAsLocalDateTime() override;
  double GetAsDouble() override;
  int64_t GetAsInt64() override;
  uint64_t GetAsUInt64() override;
  void PutInt(int32_t value) override;
  void Put(bool value) override;
  void Put(std::string_view value) override;
  void PutUniversalDateTime(double value) override;
  void PutVar(const Variant& value) override;
  void PutConsts(std::initializer_list<VarRec> args) override;
  void Put(std::u16string_view value) override;
  using IDataStreamWriter::Put;
  void PutDouble(double value) override;
  void PutInt64(int64_t value) override;
  void PutUInt64(uint64_t value) override;
  void PutByte(uint8_t value) override;
  void PutWord(uint16_t value) override;
  void PutLongWord(uint32_t value) override;
  void PutPacket(const RefPtr<IRawPacket>& value, bool with_len) override;
  void PutPacket(const PacketPtr& value) override;
  void PutCompressed(const void* data, int len, TDataCompressionType compression) override;
  void PutBuff(const void* data, int len) override;
  void NoShrink() override;
  TStream* get_AsStream() override { return stream_; }
  RefPtr<IRawPacket> GetAsRawPacket(bool read_len_from_data, int len) override;
  void ReadToPacket(const RefPtr<IRawPacket>& packet, bool read_len_from_data, int len) override;
  PacketPtr GetAsPacket() override;
  std::vector<uint8_t> GetCompressed(TDataCompressionType compression) override;
  void GetBuff(void* data, int len) override;

  // Outside the interface.
  void PutVarUnnarrowed(const Variant& value);
  void PutShortStr(std::string_view utf8);
  std::string GetAsShortStr();
  std::u16string GetAsWideString();
  virtual int64_t get_Size();

 protected:
  virtual ~TDataStreamWriter();

  // Primitive access; reads fail with EPacketError when bytes are missing.
  void ReadExact(void* dst, int64_t n);
  void WriteRaw(const void* src, int64_t n) {
    if (n > 0 && n <= 16 && mem_ && mem_->CanWriteInPlace(n)) {
      CopySmall(mem_->Memory() + mem_->Pos(), src, static_cast<size_t>(n));
      mem_->CommitInPlace(n);
      return;
    }
    WriteRawSlow(src, n);
  }
  void WriteRawSlow(const void* src, int64_t n);
  int64_t Remaining();
  template <class T>
  T ReadPod() {
    T v;
    ReadExact(&v, sizeof v);
    return v;
  }
  template <class T>
  void WritePod(T v) {
    if (mem_ && mem_->CanWriteInPlace(sizeof v)) {
      std::memcpy(mem_->Memory() + mem_->Pos(), &v, sizeof v);
      mem_->CommitInPlace(sizeof v);
      return;
    }
    WriteRaw(&v, sizeof v);
  }
  // The length of a length-prefixed string and a view of its bytes (valid
  // until the next stream operation); empty when the length is below 1 or
  // above the bytes left.
  std::string_view ReadPrefixedBytes(std::string& scratch);
  // The number of bytes GetAsRawPacket and ReadToPacket take.
  int64_t RawByteCount(bool read_len_from_data, int len);
  struct MemSource;
  struct StreamSource;
  template <class Source>
  void ReadValueFrom(Source& src, Variant& result, int depth);
  template <class Source>
  void ReadCompositeFrom(Source& src, uint8_t tag, Variant& result, int depth);
  template <class Source>
  void ReadPacketValues(Source& src, Variant& result, std::string_view name, size_t count,
                        int depth);
  void WriteValue(const Variant& value, int depth, bool narrow_ordinals);
  template <class T>
  void WriteTagged(uint8_t tag, T v);
  void WriteNarrowedOrdinal(int64_t value, uint16_t kind);
  bool WriteCommonLeaf(const Variant& value, bool narrow_ordinals);
  void WritePacketValue(IPacket* p, int depth);
  void WriteUtf8Text(std::u16string_view text, uint8_t long_tag);
  // A compressed block at the position, decompressed.
  ByteBlock ReadCompressedBlock(TDataCompressionType compression);

  TStream* stream_;
  bool owns_stream_;
  bool minimize_;
  MemStream* mem_ = nullptr;  // stream_ when it is a memory stream

 private:
  std::atomic<int32_t> refs_{0};
};

class TRawPacket : public TDataStreamWriter, public IRawPacket {
 public:
  TRawPacket(int64_t size, bool minimize);
  // One per message sent or received: from the small-block cache.
  static void* operator new(size_t size) { return variant_detail::SmallAlloc(size); }
  static void operator delete(void* p, size_t size) noexcept { variant_detail::SmallFree(p, size); }
  // A read-only view of the next `len` bytes of `packet`.
  static TRawPacket* CreateCloned(TRawPacket* packet, int64_t len);

  void Clear() override;
  void CompressData(TDataCompressionType compression) override;
  void DecompressData(TDataCompressionType compression) override;
  int ReadFromStream(TStream& stream, int size) override;
  int WriteToStream(TStream& stream, int size) override;
  RefPtr<IRawPacket> GetAsPacketClone(int len) override;
  uint8_t* RawData() override { return Buffer().Memory(); }
  int64_t get_Size() override;
  void set_Size(int64_t new_size) override;

  TPacketMemoryStream& Buffer() { return buffer_; }

 protected:
  ~TRawPacket() override = default;

 private:
  TPacketMemoryStream buffer_;
  RefPtr<IRawPacket> cloned_;  // the packet whose bytes this one views
  int64_t view_size_ = -1;     // the size set on a view
};

RefPtr<IRawPacket> NewRawPacket(int64_t size = 0, bool minimize = true);

// The TRawPacket behind an IRawPacket of this module.
TRawPacket* RawPacketObject(IRawPacket* p);

// Hint stored with Unknown values that hold an IRawPacket.
constexpr uint8_t kHintRawPacket = 2;
Variant RawPacketAsUnknown(IRawPacket* p);
IRawPacket* RawPacketOfValue(const Variant& value) noexcept;

}  // namespace vt

#endif  // VT_PACKETS_RAW_PACKET_H_
