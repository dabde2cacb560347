// The packet: the system's one message container. An ordered list of
// Variant values with an optional type name and a read cursor; values may be
// packets, so packets nest. The same structure is read positionally (Put...,
// GetAs... with the cursor) and as a name/value document (properties, dotted
// paths, Apply/Merge).
//
// Thread safety: no packet operation takes a lock, and even reading moves the
// cursor, so one packet must be used by one thread at a time. Only the
// reference count is atomic; give a second reader its own copy
// (GetAsPacketClone, ClonePacket).
#ifndef VT_PACKETS_PACKET_H_
#define VT_PACKETS_PACKET_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/lib/variant.h"
#include "packets/packet_name.h"
#include "packets/stream.h"
#include "packets/typed_value.h"
#include "packets/variant_array.h"
#include "platform/text.h"

namespace vt {

using TByteArray = std::vector<uint8_t>;
using TStrings = std::vector<std::string>;

// Small set of enumeration values (the enumerations here have few members).
template <class E>
class FlagSet {
 public:
  constexpr FlagSet() = default;
  constexpr FlagSet(std::initializer_list<E> items) {
    for (E e : items) bits_ |= Bit(e);
  }
  constexpr bool Contains(E e) const { return (bits_ & Bit(e)) != 0; }
  constexpr FlagSet operator+(E e) const {
    FlagSet r = *this;
    r.bits_ |= Bit(e);
    return r;
  }
  constexpr bool operator==(const FlagSet&) const = default;

 private:
  static constexpr uint32_t Bit(E e) { return 1u << static_cast<unsigned>(e); }
  uint32_t bits_ = 0;
};

enum TPropertyFlag { prResolveDots, prRemoveEmpty, prRetainArray };
using TPropertyFlags = FlagSet<TPropertyFlag>;
enum TApplyFlag { afDeep, afOverwrite, afCopy };
using TApplyFlags = FlagSet<TApplyFlag>;

struct TPacketPropertyEntry {
  std::string Name;
  Variant Value;
  static TPacketPropertyEntry Create(std::string name, Variant value) {
    return {std::move(name), std::move(value)};
  }
};

class IPacket;
class IPacketPropertyAccess;
class TPacketRecordAdder;

using PacketPtr = RefPtr<IPacket>;

// Hint stored with Unknown values whose IInterface is an IPacket's.
constexpr uint8_t kHintPacket = 1;

// {5A79C872-3990-4836-A5C6-8EEAEA876285}
class IPacket : public IInterface {
 public:
  virtual bool Eof() = 0;
  virtual int Pos() = 0;
  virtual int GetCount() = 0;
  virtual bool Empty() = 0;
  virtual bool IsTyped() = 0;
  virtual bool IsTypeOf(std::string_view type_name) = 0;
  virtual bool IsTypeOfEx(std::string_view type_name) = 0;
  virtual void Reset() = 0;
  virtual int32_t PeekInt() = 0;
  virtual Variant PeekVar() = 0;
  virtual int32_t GetAsInt() = 0;
  virtual uint32_t GetAsUInt() = 0;
  virtual uint32_t GetAsLongWord() = 0;
  virtual int64_t GetAsInt64() = 0;
  virtual uint64_t GetAsUInt64() = 0;
  virtual std::string GetAsStr() = 0;
  virtual std::string GetAsStr_() = 0;
  virtual bool GetAsBoolean() = 0;
  virtual uint8_t GetAsByte() = 0;
  virtual Variant GetAsVar() = 0;
  virtual void GetAsVar(Variant& value) = 0;
  virtual double GetAsDateTime() = 0;
  virtual double GetAsDouble() = 0;
  virtual void GetAsData(void* buffer, int size) = 0;
  virtual TByteArray GetAsByteArray() = 0;
  virtual std::vector<int32_t> GetAsIntArray() = 0;
  virtual std::vector<int64_t> GetAsInt64Array() = 0;
  virtual std::vector<std::string> GetAsStrArray() = 0;
  virtual PacketPtr GetAsPacket() = 0;
  virtual PacketPtr GetAsPacketClone() = 0;
  virtual PacketPtr GetPacket(int index) = 0;
  virtual void GetAsStrings(TStrings& lines, bool append_string) = 0;
  virtual Variant Values() = 0;
  virtual TVariantArray ValuesArray() = 0;
  virtual TValue AsTValue() = 0;
  virtual Variant AsVariant() = 0;
  virtual std::string AsString() = 0;
  virtual PacketPtr AsUntyped() = 0;
  virtual void Clear() = 0;
  virtual void PutVar(const Variant& value) = 0;
  virtual void Put(std::initializer_list<int32_t> args) = 0;
  virtual void PutVars(const TVariantArray& args, bool single_level) = 0;
  virtual void PutValues(const PacketPtr& values) = 0;
  virtual void PutValues(const Variant& values) = 0;
  virtual void PutValues(const std::vector<TValue>& values) = 0;
  virtual void Put(int32_t value) = 0;
  virtual void Put(std::string_view value) = 0;
  virtual void Put(const Variant& value) = 0;
  virtual void PutConsts(const TVariantArray& args) = 0;
  virtual void Put(const TByteArray& value) = 0;
  virtual void Put(const std::vector<int32_t>& value) = 0;
  virtual void Put(const std::vector<uint32_t>& value) = 0;
  virtual void Put(const TStrings& lines) = 0;
  virtual int PutFromStream(TStream& stream, int size) = 0;
  virtual void GetAsStreamData(TStream& stream) = 0;
  virtual void PutData(const void* data, int len) = 0;
  virtual void ForEach(const std::function<void(const Variant&)>& method) = 0;
  virtual void ForEachPacket(const std::function<void(const PacketPtr&)>& method, bool force) = 0;
  virtual void ForEachProperty(
      const std::function<void(const std::string&, const Variant&)>& method) = 0;
  virtual PacketPtr Filter(const std::function<bool(const Variant&)>& method) = 0;
  virtual Variant Find(const std::function<bool(const Variant&)>& method) = 0;
  virtual PacketPtr FindPacket(const std::function<bool(const PacketPtr&)>& method) = 0;
  virtual PacketPtr Map(const std::function<Variant(const Variant&)>& method) = 0;
  virtual void Splice(int start, int len) = 0;
  virtual void PutProperty(std::string_view name, const Variant& value, TPropertyFlags flags) = 0;
  virtual void AddProperty(std::string_view name, const Variant& value) = 0;
  virtual void AppendPacket(const PacketPtr& value) = 0;
  virtual void MakeUntyped(bool force) = 0;
  virtual Variant GetVar(int index) = 0;
  virtual void SetVar(int index, const Variant& value) = 0;
  virtual int DataSize() = 0;
  virtual Variant GetPropValue(std::string_view name) = 0;
  virtual void SetPropValue(std::string_view name, const Variant& value) = 0;
  virtual bool GetProperty(std::string_view name, const Variant& def, Variant& value) = 0;
  virtual Variant GetProperty(std::string_view name, const Variant& def) = 0;
  virtual Variant QueryProperty(std::string_view dotted_name, const Variant& def) = 0;
  virtual Variant QueryProperty(std::string_view dotted_name) = 0;
  virtual void RemoveProperty(std::string_view dotted_name) = 0;
  virtual PacketPtr GetPropertyObj(std::string_view name, bool allow_create) = 0;
  virtual std::string GetTypeName() = 0;
  virtual bool IsPropertyList() = 0;
  virtual bool IsProperty() = 0;
  virtual RefPtr<IPacketPropertyAccess> GetProperties() = 0;
  // The storage itself; changes show in the packet.
  virtual TVariantArray& RawData() = 0;
  virtual class TReadablePacket* Object() = 0;
  virtual PacketPtr Apply(const Variant& value, TApplyFlags flags) = 0;
  virtual PacketPtr Apply(const PacketPtr& value, TApplyFlags flags) = 0;
  virtual PacketPtr Merge(const PacketPtr& value, TApplyFlags flags) = 0;
  virtual void SetPos(int new_pos) = 0;
  virtual TPacketRecordAdder Records(const std::vector<std::string>& columns) = 0;

  // Conveniences that keep the overloads above unambiguous for callers.
  void Put(const char* value) { Put(std::string_view(value)); }
  void Put(const std::string& value) { Put(std::string_view(value)); }
  template <class T,
            std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, int32_t>, int> = 0>
  void Put(T value) {
    Put(Variant(value));
  }

 protected:
  ~IPacket() = default;
};

// {9D5C09C1-F3F3-451B-BA02-3F4F66D745C9}
class IPacketPropertyAccess : public IInterface {
 public:
  virtual int GetCount() = 0;
  virtual Variant GetPropValueByIndex(int index) = 0;
  virtual Variant GetPropValue(std::string_view name) = 0;
  virtual std::string GetPropName(int index) = 0;
  virtual bool Exists(std::string_view name) = 0;
  virtual std::vector<TPacketPropertyEntry> GetPropertyEntries() = 0;
  virtual TPacketPropertyEntry GetPropertyEntryByIndex(int index) = 0;
  virtual void SetPropValue(std::string_view name, const Variant& value) = 0;
  virtual void DelPropValue(std::string_view name) = 0;
  virtual void RenPropValue(std::string_view name, std::string_view new_name) = 0;
  virtual RefPtr<IPacketPropertyAccess> Add(std::string_view name, const Variant& value) = 0;
  virtual RefPtr<IPacketPropertyAccess> AddV(std::string_view name, const Variant& value) = 0;

 protected:
  ~IPacketPropertyAccess() = default;
};

// Appends one record per call: adder({v1, v2}) builds an untyped packet with
// the columns set to the values (Null for missing ones), appends it to the
// packet and returns the adder again.
class TPacketRecordAdder {
 public:
  TPacketRecordAdder(PacketPtr target, std::vector<std::string> columns)
      : target_(std::move(target)), columns_(std::move(columns)) {}
  TPacketRecordAdder operator()(const TVariantArray& values) const;

 private:
  PacketPtr target_;
  std::vector<std::string> columns_;
};

// ---------------------------------------------------------------------------

class TReadablePacket : public InterfacedObject<IPacket, IPacketPropertyAccess> {
 public:
  explicit TReadablePacket(std::string_view name = {}) : type_name_(name) {}
  TReadablePacket(std::string_view name, TVariantArray values);
  // `packet`'s type name and copies of its values from `from_pos` on (-1:
  // its cursor); a null packet gives an empty untyped packet.
  static TReadablePacket* CreateFromPacket(const PacketPtr& packet, int from_pos);

  // --- IPacket ---
  bool Eof() override { return pos_ >= static_cast<int>(data_.size()); }
  int Pos() override { return pos_; }
  int GetCount() override { return static_cast<int>(data_.size()); }
  bool Empty() override { return data_.empty(); }
  bool IsTyped() override { return !type_name_.empty(); }
  bool IsTypeOf(std::string_view type_name) override { return type_name_ == type_name; }
  bool IsTypeOfEx(std::string_view type_name) override;
  void Reset() override { pos_ = 0; }
  int32_t PeekInt() override;
  Variant PeekVar() override;
  int32_t GetAsInt() override;
  uint32_t GetAsUInt() override;
  uint32_t GetAsLongWord() override;
  int64_t GetAsInt64() override;
  uint64_t GetAsUInt64() override;
  std::string GetAsStr() override;
  std::string GetAsStr_() override;
  bool GetAsBoolean() override;
  uint8_t GetAsByte() override;
  Variant GetAsVar() override;
  void GetAsVar(Variant& value) override;
  double GetAsDateTime() override;
  double GetAsDouble() override;
  void GetAsData(void* buffer, int size) override;
  TByteArray GetAsByteArray() override;
  std::vector<int32_t> GetAsIntArray() override;
  std::vector<int64_t> GetAsInt64Array() override;
  std::vector<std::string> GetAsStrArray() override;
  PacketPtr GetAsPacket() override;
  PacketPtr GetAsPacketClone() override;
  PacketPtr GetPacket(int index) override;
  void GetAsStrings(TStrings& lines, bool append_string) override;
  Variant Values() override;
  TVariantArray ValuesArray() override { return data_; }
  TValue AsTValue() override;
  Variant AsVariant() override;
  std::string AsString() override;
  PacketPtr AsUntyped() override;
  void Clear() override;
  std::string GetTypeName() override { return type_name_.str(); }
  bool IsPropertyList() override { return PropertyListTest(); }
  bool IsProperty() override { return false; }
  TVariantArray& RawData() override { return data_; }
  TReadablePacket* Object() override { return this; }
  void SetPos(int new_pos) override { pos_ = new_pos; }
  int DataSize() override;
  Variant GetVar(int index) override;

  std::string_view TypeName() const noexcept { return type_name_.view(); }
  const TVariantArray& Items() const noexcept { return data_; }
  // RawData without the virtual call, for code that holds the object.
  TVariantArray& Storage() noexcept { return data_; }
  // Length of the type name in UTF-16 units (counted once).
  int TypeNameLength16() const;
  // Non-virtual forms of Reset and IsPropertyList for the writers.
  void ResetCursor() noexcept { pos_ = 0; }
  bool PropertyListTest() const noexcept;

  // The only holder of a packet releases it without an atomic decrement.
  int32_t Release() noexcept override;
  // Packets come and go by the thousand: small-block cache.
  static void* operator new(size_t size) { return variant_detail::SmallAlloc(size); }
  static void operator delete(void* p, size_t size) noexcept { variant_detail::SmallFree(p, size); }
  // A packet value (or an Unknown value) that holds the only reference to a
  // new packet.
  // A new packet has no holder yet: its first reference needs no atomic add.
  static Variant AdoptAsValue(TReadablePacket* fresh) noexcept {
    fresh->ref_count_.store(1, std::memory_order_relaxed);
    return Variant::AdoptPacketIntf(static_cast<IPacket*>(fresh));
  }
  static Variant AdoptAsUnknown(TReadablePacket* fresh) noexcept {
    fresh->ref_count_.store(1, std::memory_order_relaxed);
    return Variant::AdoptUnknown(static_cast<IPacket*>(fresh), kHintPacket);
  }
  void SetTypeName(std::string_view name) {
    type_name_ = name;
    name_len16_ = -1;
  }

 protected:
  ~TReadablePacket() override;
  // The value at the cursor; the cursor moves on before any conversion.
  const Variant& Next();

  TVariantArray data_;
  PacketName type_name_;  // changed only through SetTypeName
  int pos_ = 0;

 private:
  mutable int name_len16_ = -1;  // UTF-16 length of the type name, once counted
};

class TPacket : public TReadablePacket {
 public:
  using IPacket::Put;
  using TReadablePacket::TReadablePacket;

  void PutVar(const Variant& value) override;
  void Put(std::initializer_list<int32_t> args) override;
  void PutVars(const TVariantArray& args, bool single_level) override;
  void PutValues(const PacketPtr& values) override;
  void PutValues(const Variant& values) override;
  void PutValues(const std::vector<TValue>& values) override;
  void Put(int32_t value) override;
  void Put(std::string_view value) override;
  void Put(const Variant& value) override;
  void PutConsts(const TVariantArray& args) override { PutVars(args, true); }
  void Put(const TByteArray& value) override;
  void Put(const std::vector<int32_t>& value) override;
  void Put(const std::vector<uint32_t>& value) override;
  void Put(const TStrings& lines) override;
  int PutFromStream(TStream& stream, int size) override;
  void GetAsStreamData(TStream& stream) override;
  void PutData(const void* data, int len) override;
  void ForEach(const std::function<void(const Variant&)>& method) override;
  void ForEachPacket(const std::function<void(const PacketPtr&)>& method, bool force) override;
  void ForEachProperty(
      const std::function<void(const std::string&, const Variant&)>& method) override;
  PacketPtr Filter(const std::function<bool(const Variant&)>& method) override;
  Variant Find(const std::function<bool(const Variant&)>& method) override;
  PacketPtr FindPacket(const std::function<bool(const PacketPtr&)>& method) override;
  PacketPtr Map(const std::function<Variant(const Variant&)>& method) override;
  void Splice(int start, int len) override;
  void PutProperty(std::string_view name, const Variant& value, TPropertyFlags flags) override;
  void AddProperty(std::string_view name, const Variant& value) override;
  void AppendPacket(const PacketPtr& value) override;
  void MakeUntyped(bool force) override;
  void SetVar(int index, const Variant& value) override;
  Variant GetPropValue(std::string_view name) override;
  void SetPropValue(std::string_view name, const Variant& value) override;
  bool GetProperty(std::string_view name, const Variant& def, Variant& value) override;
  Variant GetProperty(std::string_view name, const Variant& def) override;
  Variant QueryProperty(std::string_view dotted_name, const Variant& def) override;
  Variant QueryProperty(std::string_view dotted_name) override {
    return QueryProperty(dotted_name, Variant());
  }
  void RemoveProperty(std::string_view dotted_name) override;
  PacketPtr GetPropertyObj(std::string_view name, bool allow_create) override;
  RefPtr<IPacketPropertyAccess> GetProperties() override {
    return RefPtr<IPacketPropertyAccess>(this);
  }
  PacketPtr Apply(const Variant& value, TApplyFlags flags) override;
  PacketPtr Apply(const PacketPtr& value, TApplyFlags flags) override;
  PacketPtr Merge(const PacketPtr& value, TApplyFlags flags) override;
  TPacketRecordAdder Records(const std::vector<std::string>& columns) override;

  // --- IPacketPropertyAccess ---
  Variant GetPropValueByIndex(int index) override;
  std::string GetPropName(int index) override;
  bool Exists(std::string_view name) override;
  std::vector<TPacketPropertyEntry> GetPropertyEntries() override;
  TPacketPropertyEntry GetPropertyEntryByIndex(int index) override;
  void DelPropValue(std::string_view name) override;
  void RenPropValue(std::string_view name, std::string_view new_name) override;
  RefPtr<IPacketPropertyAccess> Add(std::string_view name, const Variant& value) override;
  RefPtr<IPacketPropertyAccess> AddV(std::string_view name, const Variant& value) override;

  // Sets one property without resolving paths.
  void DoPutProperty(std::string_view name, const Variant& value, TPropertyFlags flags);

 protected:
  ~TPacket() override = default;
  // The property packet named `name` (see the lookup rule), or null; `index`
  // receives the position of the value that holds it.
  IPacket* FindProperty(std::string_view name, int* index = nullptr);
  TPacketPropertyEntry EntryForValue(const Variant& v);
  void MergeEntry(const std::string& name, const Variant& v, TApplyFlags flags);
};

// A packet made as a property: typed, holding the property's value(s).
class TPropertyPacket : public TPacket {
 public:
  explicit TPropertyPacket(std::string_view name) : TPacket(name) {}
  // Arrays of numbers, dates and Booleans (and arrays of values with
  // `keep_var_array`) stay one value; other arrays and untyped packets are
  // spread into one value per element.
  TPropertyPacket(std::string_view name, const Variant& prop_value, bool keep_var_array);
  bool IsProperty() override { return true; }

 protected:
  ~TPropertyPacket() override = default;
};

// ---------------------------------------------------------------------------
// Packet functions.

PacketPtr NewPacket(std::string_view name = {});
PacketPtr NewPacketOf(std::string_view name, const Variant& value);
PacketPtr NewPacketOfVars(std::string_view name, const TVariantArray& args,
                          bool single_level = true);
PacketPtr NewPacketOfVars(const TVariantArray& args, bool single_level = true);
PacketPtr NewPacketOfValues(std::string_view name, const std::vector<TValue>& values);
PacketPtr NewPacketOnArray(std::string_view name, TVariantArray values);
PacketPtr NewPacketFrom(const PacketPtr& packet, int from_pos = -1);
PacketPtr ClonePacket(const PacketPtr& packet);
Variant CloneValue(const Variant& value);
bool IsPacketValue(const Variant& value, PacketPtr& packet);
bool VarIsPacket(const Variant& value);
PacketPtr VarToPacket(const Variant& value);
bool TryVarAsPacket(const Variant& value, PacketPtr& packet);
Variant VarAsPacketVariant(const Variant& value);
PacketPtr TValueToPacket(const TValue& value);

// The packet of an Unknown or Packet value (not add-ref'ed), or null; no
// references are followed.
inline IPacket* PacketOfValue(const Variant& value) noexcept {
  const uint16_t t = value.Type();
  if (t != kVarUnknown && t != kVarPacket) return nullptr;
  IInterface* i = value.Intf();
  if (!i) return nullptr;
  if (t == kVarPacket || value.IntfHint() == kHintPacket) return static_cast<IPacket*>(i);
  return dynamic_cast<IPacket*>(i);
}
// The object behind a packet. Every IPacket is a TReadablePacket (its
// Object); this is that object without a virtual call.
inline TReadablePacket* PacketObject(IPacket* p) noexcept;

// Kind Unknown holding `packet`: how packets store nested packets.
Variant PacketAsUnknown(IPacket* packet);
// Kind Packet (0x120) referencing `packet`.
Variant PacketAsValue(IPacket* packet);

// Value <-> reflective value.
TValue VariantToTValue(const Variant& value);
Variant TValueToVariant(const TValue& value);

// The text-form hook AsString calls. The JSON conversion installs its
// compact writer when it initialises; reset, the text is "<Packet>".
using PacketTextFunc = std::string (*)(IPacket* packet);
void SetPacketTextFunc(PacketTextFunc func) noexcept;
PacketTextFunc GetPacketTextFunc() noexcept;

inline TReadablePacket* PacketObject(IPacket* p) noexcept {
  return static_cast<TReadablePacket*>(p);
}

// Nesting depth that readers of outside data accept (values inside packets
// and arrays, counted from the outermost value as level 1).
constexpr int kMaxPacketNesting = 256;

}  // namespace vt

#endif  // VT_PACKETS_PACKET_H_
