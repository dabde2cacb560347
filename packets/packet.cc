/*
 * Implements packets: ordered lists of Variant values with an optional type name, compared
 * ignoring ASCII case, and a read cursor pos_. The GetAs* readers each take one value through
 * Next, which advances pos_, while TPacket's Put* writers append to data_. Iteration helpers
 * (ForEach, Filter, Map, Find) loop over a copy of data_, so a callback may change the packet.
 * Text output goes through a replaceable global function, JSON by default, and a hook set during
 * static initialisation sends Variant's text of interface values through AsString.
 */
#include "packets/packet.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/lib/variant_utils.h"
#include "packets/packet_internal.h"
#include "platform/debug_output.h"
#include "platform/text.h"

namespace vt {

using packet_detail::ArrayOfValues;
using packet_detail::ForEachElement;
using packet_detail::HandOut;
using packet_detail::Obj;

// The JSON writer (compact, without type words) serves as the text form.
std::string PacketTextAsJson(IPacket* packet);

namespace {

// Installed when SetPacketTextFunc gets null, so AsString always has a function to call.
std::string PacketTextPlaceholder(IPacket*) { return "<Packet>"; }

// Written with release and read with acquire, so a function stored on one thread is seen by
// AsString on another.
std::atomic<PacketTextFunc> g_packet_text{&PacketTextAsJson};

// Variant's text of a packet value goes through the packet's AsString.
std::string VariantIntfText(IInterface* intf) {
  // A null interface gives an empty string; any interface that is not an IPacket throws.
  if (!intf) return std::string();
  IPacket* p = dynamic_cast<IPacket*>(intf);
  if (!p) throw VariantError("Invalid value conversion: Unknown to String");
  return p->AsString();
}

// The comma expression installs the hook while statics are initialised; the destructor names the
// flag so it stays referenced.
const bool g_variant_hook_installed = (SetVarIntfTextFunc(&VariantIntfText), true);

// Marked noreturn, so readers such as GetAsByteArray can end in Fail with no return statement.
[[noreturn]] void Fail(const char* text) { throw Exception(text); }

const char kErrReading[] = "Error Reading Packet";
const char kErrInvalidData[] = "Invalid packet data.";
}  // namespace

// ---------------------------------------------------------------------------
// Values holding packets.

Variant PacketAsUnknown(IPacket* packet) { return Variant::FromUnknown(packet, kHintPacket); }
Variant PacketAsValue(IPacket* packet) { return Variant::FromPacketIntf(packet); }

void SetPacketTextFunc(PacketTextFunc func) noexcept {
  // Null restores the placeholder, not the JSON writer.
  g_packet_text.store(func ? func : &PacketTextPlaceholder, std::memory_order_release);
}
PacketTextFunc GetPacketTextFunc() noexcept {
  return g_packet_text.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------
// TReadablePacket

TReadablePacket::TReadablePacket(std::string_view name, TVariantArray values)
    : data_(std::move(values)), type_name_(name) {}

TReadablePacket::~TReadablePacket() {
  (void)g_variant_hook_installed;
  // Trees of packets are released here one level at a time. Nested packets
  // are the usual values, so they are released without the value's and the
  // interface's dispatch (every IPacket is a TReadablePacket).
  Variant* const items = data_.data();
  // Each packet value in the tree is released by the loop below, while the rest of its subtree is
  // freed by that child's own destructor.
  const size_t n = data_.size();
  for (size_t i = 0; i < n; ++i) {
    Variant& v = items[i];
    const uint16_t t = v.Type();
    // Type codes below kVarOleStr are left as they are.
    if (t < kVarOleStr) continue;
    // A packet counts both as kVarPacket and as an Unknown tagged kHintPacket; either way the
    // interface is taken out of the slot and released straight through TReadablePacket::Release.
    if (t == kVarPacket || (t == kVarUnknown && v.IntfHint() == kHintPacket)) {
      if (IInterface* intf = v.TakeIntf())
        PacketObject(static_cast<IPacket*>(intf))->TReadablePacket::Release();
    } else {
      // Other owning values are cleared by assigning an empty Variant.
      v = Variant();
    }
  }
  // Reached only after every slot has been taken or cleared.
  data_.ForgetReleased();
}

int32_t TReadablePacket::Release() noexcept {
  // A count of 1 means this is the last reference, so the object is deleted here instead of in
  // InterfacedObject::Release; any other count falls through to the base decrement.
  if (ref_count_.load(std::memory_order_acquire) == 1) {
    ref_count_.store(0, std::memory_order_relaxed);
    delete this;
    return 0;
  }
  return InterfacedObject::Release();
}

// A null source gives an empty untyped TPacket; -1 means the source's cursor and other negatives
// start at 0. With 5 values and from_pos 2, values 2, 3 and 4 are copied under the same type name;
// a start past the end copies nothing.
TReadablePacket* TReadablePacket::CreateFromPacket(const PacketPtr& packet, int from_pos) {
  if (!packet) return new TPacket();
  TReadablePacket* src = Obj(packet.get());
  if (from_pos == -1) from_pos = src->pos_;
  TVariantArray values;
  const int n = static_cast<int>(src->data_.size());
  if (from_pos < 0) from_pos = 0;
  for (int i = from_pos; i < n; ++i) values.push_back(src->data_[i]);
  return new TPacket(src->type_name_, std::move(values));
}

bool TReadablePacket::IsTypeOfEx(std::string_view type_name) {
  return EqualsIgnoreAsciiCase(type_name_, type_name);
}

const Variant& TReadablePacket::Next() {
  // Reading past the last value throws kErrReading; on success the cursor moves forward by one.
  if (pos_ < 0 || pos_ >= static_cast<int>(data_.size())) Fail(kErrReading);
  return data_[pos_++];
}

// Peek reads through the cursor and then steps it back one, so the next read returns the same
// value.
int32_t TReadablePacket::PeekInt() {
  const int32_t r = GetAsInt();
  --pos_;
  return r;
}

Variant TReadablePacket::PeekVar() {
  Variant r = GetAsVar();
  --pos_;
  return r;
}

int32_t TReadablePacket::GetAsInt() { return Next().ToInt32(); }
// Converts through int64 and keeps the low 32 bits, so -1 comes back as 4294967295.
uint32_t TReadablePacket::GetAsUInt() { return static_cast<uint32_t>(Next().ToInt64()); }
uint32_t TReadablePacket::GetAsLongWord() { return GetAsUInt(); }
int64_t TReadablePacket::GetAsInt64() { return Next().ToInt64(); }
uint64_t TReadablePacket::GetAsUInt64() { return Next().ToUInt64(); }
std::string TReadablePacket::GetAsStr() { return Next().ToString(); }

// Unlike GetAsStr, a value that is neither a string nor a number yields an empty string instead of
// a conversion.
std::string TReadablePacket::GetAsStr_() {
  const Variant& v = Next().Deref();
  if (v.IsString() || v.IsNumeric()) return v.ToString();
  return std::string();
}

bool TReadablePacket::GetAsBoolean() { return Next().ToBool(); }
// Keeps the low 8 bits, so 300 comes back as 44.
uint8_t TReadablePacket::GetAsByte() { return static_cast<uint8_t>(Next().ToInt32()); }
Variant TReadablePacket::GetAsVar() { return HandOut(Next()); }
void TReadablePacket::GetAsVar(Variant& value) { value = GetAsVar(); }
double TReadablePacket::GetAsDateTime() { return Next().ToDouble(); }
double TReadablePacket::GetAsDouble() { return Next().ToDouble(); }

// The value must be a byte array with exactly size elements; a negative size always fails. The
// type check comes first, so a null buffer is reported only when the data matches, and a null
// buffer fails even when size is 0.
void TReadablePacket::GetAsData(void* buffer, int size) {
  const Variant& v = Next().Deref();
  const VarArray* a = v.Array();
  if (!a || a->ElemType() != kVarByte || a->Count() != static_cast<size_t>(size < 0 ? 0 : size) ||
      size < 0) {
    Fail(kErrInvalidData);
  }
  if (!buffer) Fail("Invalid Parameter.");
  if (size) std::memcpy(buffer, a->Data(), static_cast<size_t>(size));
}

// A byte array is copied whole, a numeric scalar becomes a one-byte array, and anything else
// throws.
TByteArray TReadablePacket::GetAsByteArray() {
  const Variant& v = Next().Deref();
  if (const VarArray* a = v.Array()) {
    if (a->ElemType() != kVarByte) Fail(kErrInvalidData);
    const auto* p = static_cast<const uint8_t*>(a->Data());
    return TByteArray(p, p + a->Count());
  }
  if (v.IsNumeric()) return TByteArray{v.ToByte()};
  Fail(kErrInvalidData);
}

std::vector<int32_t> TReadablePacket::GetAsIntArray() {
  const Variant& v = Next().Deref();
  if (const VarArray* a = v.Array()) {
    if (a->ElemType() != kVarInteger) Fail(kErrInvalidData);
    std::vector<int32_t> out(a->Count());
    if (!out.empty()) std::memcpy(out.data(), a->Data(), out.size() * sizeof(int32_t));
    return out;
  }
  if (v.IsNumeric()) return {v.ToInt32()};
  Fail(kErrInvalidData);
}

// Elements of the kVarInteger array are read as 4-byte values through memcpy, with no alignment
// needed, and then widened to 64 bits.
std::vector<int64_t> TReadablePacket::GetAsInt64Array() {
  const Variant& v = Next().Deref();
  if (const VarArray* a = v.Array()) {
    if (a->ElemType() != kVarInteger) Fail(kErrInvalidData);
    std::vector<int64_t> out(a->Count());
    const auto* p = static_cast<const uint8_t*>(a->Data());
    for (size_t i = 0; i < out.size(); ++i) {
      int32_t x;
      std::memcpy(&x, p + i * 4, 4);
      out[i] = x;
    }
    return out;
  }
  if (v.IsNumeric()) return {v.ToInt64()};
  Fail(kErrInvalidData);
}

std::vector<std::string> TReadablePacket::GetAsStrArray() {
  const Variant& v = Next().Deref();
  if (const VarArray* a = v.Array()) {
    // An empty array of any element type returns an empty list before the element type is checked.
    if (a->Count() == 0) return {};
    if (a->ElemType() != kVarOleStr && a->ElemType() != kVarVariant) Fail(kErrInvalidData);
    std::vector<std::string> out;
    out.reserve(a->Count());
    for (size_t i = 0; i < a->Count(); ++i) out.push_back(a->Items()[i].ToString());
    return out;
  }
  if (v.IsNumeric()) return {v.ToString()};
  Fail(kErrInvalidData);
}

// A missing child throws; the child's cursor is reset, so each read of it starts at its first
// value.
PacketPtr TReadablePacket::GetAsPacket() {
  PacketPtr p = VarToPacket(Next());
  if (!p) Fail("Packet Error: Missing child packet.");
  p->Reset();
  return p;
}

// Copies the values from this packet's cursor onward; the cursor itself does not move.
PacketPtr TReadablePacket::GetAsPacketClone() {
  return PacketPtr(CreateFromPacket(PacketPtr(static_cast<IPacket*>(this)), pos_));
}

// Out-of-range indexes throw here, while GetVar returns an empty Variant for them.
PacketPtr TReadablePacket::GetPacket(int index) {
  if (index < 0 || index >= static_cast<int>(data_.size())) throw ArgumentOutOfRange();
  return VarToPacket(data_[index]);
}

void TReadablePacket::GetAsStrings(TStrings& lines, bool append_string) {
  // Lines are cleared before the read, so they stay cleared even when the value then turns out not
  // to be an array.
  if (!append_string) lines.clear();
  const Variant& v = Next().Deref();
  const VarArray* a = v.Array();
  if (!a) Fail(kErrInvalidData);
  ForEachElement(a, [&](const Variant& e) { lines.push_back(e.ToString()); });
}

Variant TReadablePacket::Values() { return ArrayOfValues(data_); }

TValue TReadablePacket::AsTValue() { return VariantToTValue(AsVariant()); }

Variant TReadablePacket::AsVariant() { return PacketAsValue(this); }

std::string TReadablePacket::AsString() { return GetPacketTextFunc()(this); }

// An untyped packet returns itself; a typed one becomes the single value of a new untyped packet,
// stored as an Unknown with the packet hint.
PacketPtr TReadablePacket::AsUntyped() {
  if (type_name_.empty()) return PacketPtr(static_cast<IPacket*>(this));
  PacketPtr w(new TPacket());
  w->RawData().push_back(PacketAsUnknown(this));
  return w;
}

// Resets the cursor with the values; the type name stays.
void TReadablePacket::Clear() {
  data_.clear();
  pos_ = 0;
}

// True for a typed packet with exactly one value, or when every value is a packet with a non-empty
// name that differs from the one before it. Only neighbours are compared, so names A, B, A pass
// while A, A fails.
bool TReadablePacket::PropertyListTest() const noexcept {
  const size_t n = data_.size();
  if (!type_name_.empty() && n == 1) return true;
  if (n == 0) return false;
  // Since empty names return false before the comparison, the first element can never match prev.
  std::string_view prev;  // empty until the first name (names are never empty)
  for (const Variant& v : data_) {
    IPacket* p = PacketOfValue(v);
    if (!p) return false;
    const std::string_view name = Obj(p)->TypeName();
    if (name.empty()) return false;
    if (name == prev) return false;
    prev = name;
  }
  return true;
}

namespace {

int PacketDataSize(const TReadablePacket* o);

// Size of one value by its dereferenced type: 2, 3, 5 or 9 for scalars, 5 plus code units for
// strings, 1 plus the nested size for packets, 5 plus the payload for arrays, and 1 for anything
// else. A kVarString "abc" counts 8.
inline int ValueDataSize(const Variant& v0) {
  const Variant& v = v0.Deref();
  switch (v.Type()) {
    case kVarSmallint:
    case kVarBoolean:
    case kVarWord:
      return 3;
    case kVarInteger:
    case kVarLongWord:
      return 5;
    case kVarSingle:
    case kVarDouble:
    case kVarCurrency:
    case kVarDate:
    case kVarInt64:
    case kVarUInt64:
      return 9;
    case kVarShortInt:
    case kVarByte:
      return 2;
    case kVarOleStr:
    case kVarUString:
      // WideView counts UTF-16 code units, while kVarString below counts bytes.
      return static_cast<int>(v.WideView().size()) + 5;
    case kVarString:
      return static_cast<int>(v.AnsiView().size()) + 5;
    case kVarUnknown:
    case kVarPacket:
      if (IPacket* p = PacketOfValue(v)) return PacketDataSize(PacketObject(p)) + 1;
      return 1;
    default:
      if (const VarArray* a = v.Array()) {
        // Fixed-size elements count Count times ElemSize; arrays whose elements have no fixed size
        // add up each element's own size.
        if (a->ElemSize()) return 5 + static_cast<int>(a->Count() * a->ElemSize());
        int n = 5;
        for (size_t i = 0; i < a->Count(); ++i) n += ValueDataSize(a->Items()[i]);
        return n;
      }
      return 1;
  }
}

// Header by shape: typed with one value is name+1, untyped under 256 values is 1, typed under 256
// is name+2, and 256 or more values is name+8. A typed "Point" holding two kVarInteger values
// totals 5+2+5+5 = 17.
int PacketDataSize(const TReadablePacket* o) {
  const int n = static_cast<int>(o->Items().size());
  const bool typed = !o->TypeName().empty();
  int size;
  if (typed && n == 1)
    size = o->TypeNameLength16() + 1;
  else if (!typed && n < 256)
    size = 1;
  else if (n < 256)
    size = o->TypeNameLength16() + 2;
  else
    size = o->TypeNameLength16() + 8;
  for (const Variant& v : o->Items()) size += ValueDataSize(v);
  return size;
}

}  // namespace

int TReadablePacket::TypeNameLength16() const {
  // A negative name_len16_ marks the UTF-16 length as not yet computed; later calls return the
  // cached number.
  if (name_len16_ < 0) name_len16_ = static_cast<int>(Utf16LengthOfUtf8(type_name_));
  return name_len16_;
}

int TReadablePacket::DataSize() { return PacketDataSize(this); }

Variant TReadablePacket::GetVar(int index) {
  // Out-of-range indexes return an empty Variant, and the cursor is not moved.
  if (index < 0 || index >= static_cast<int>(data_.size())) return Variant();
  return HandOut(data_[index]);
}

// ---------------------------------------------------------------------------
// TPacket: writing

void TPacket::PutVar(const Variant& value) {
  const Variant& v = value.Deref();
  // A packet or Unknown value with a null interface is stored as a new empty packet, so slots of
  // these types always hold an object.
  if ((v.Type() == kVarUnknown || v.Type() == kVarPacket) && !v.Intf()) {
    data_.push_back(PacketAsUnknown(new TPacket()));
    return;
  }
  data_.push_back(v);
}

void TPacket::Put(std::initializer_list<int32_t> args) {
  for (int32_t a : args) data_.emplace_back(a);
}

void TPacket::PutVars(const TVariantArray& args, bool single_level) {
  for (const Variant& a0 : args) {
    const Variant& a = a0.Deref();
    // With single_level, an Unknown that holds an untyped packet is spliced in through
    // AppendPacket and one holding no packet is dropped; kVarPacket values and typed packets go
    // through PutVar.
    if (single_level && a.Type() == kVarUnknown) {
      IPacket* p = PacketOfValue(a);
      if (!p) continue;  // an Unknown without a packet is dropped
      if (!p->IsTyped()) {
        AppendPacket(PacketPtr(p));
        continue;
      }
    }
    PutVar(a);
  }
}

void TPacket::PutValues(const PacketPtr& values) {
  if (!values) return;
  // The copy is taken first because PutVar appends to data_, which may be the very list being
  // read.
  const TVariantArray copy = Obj(values.get())->Items();  // the source may be this packet
  for (const Variant& v : copy) PutVar(HandOut(v));
}

void TPacket::PutValues(const Variant& values) {
  const Variant& v = values.Deref();
  if (const VarArray* a = v.Array()) {
    // Holding a copy keeps the array alive while its elements are appended to data_.
    const Variant keep = v;  // the array may live in this packet
    ForEachElement(keep.Array(), [&](const Variant& e) { PutVar(e); });
    (void)a;
    return;
  }
  if (IPacket* p = PacketOfValue(v)) {
    if (!p->IsTyped()) {
      PutValues(PacketPtr(p));
      return;
    }
  }
  // Typed packets and other non-empty values are appended as a single item; empty values are
  // dropped.
  if (!v.IsEmpty()) data_.push_back(v);
}

void TPacket::PutValues(const std::vector<TValue>& values) {
  for (const TValue& v : values) PutVar(TValueToVariant(v));
}

void TPacket::Put(int32_t value) { data_.emplace_back(value); }
void TPacket::Put(std::string_view value) { data_.emplace_back(value); }
void TPacket::Put(const Variant& value) { data_.push_back(value.Deref()); }

// The array is allocated at the final size, then its bytes are copied in one memcpy.
void TPacket::Put(const TByteArray& value) {
  Variant a = Variant::MakeArray(kVarByte, value.size());
  if (!value.empty()) std::memcpy(a.MutableArray()->Data(), value.data(), value.size());
  data_.push_back(std::move(a));
}

void TPacket::Put(const std::vector<int32_t>& value) {
  Variant a = Variant::MakeArray(kVarInteger, value.size());
  // The memcpy assumes 4-byte elements, matching int32_t and uint32_t.
  if (!value.empty()) std::memcpy(a.MutableArray()->Data(), value.data(), value.size() * 4);
  data_.push_back(std::move(a));
}

void TPacket::Put(const std::vector<uint32_t>& value) {
  Variant a = Variant::MakeArray(kVarLongWord, value.size());
  if (!value.empty()) std::memcpy(a.MutableArray()->Data(), value.data(), value.size() * 4);
  data_.push_back(std::move(a));
}

void TPacket::Put(const TStrings& lines) {
  Variant a = Variant::MakeArray(kVarOleStr, lines.size());
  VarArray* arr = a.MutableArray();
  for (size_t i = 0; i < lines.size(); ++i)
    arr->Items()[i] = Variant::FromOleStr(Utf8ToUtf16(lines[i]));
  data_.push_back(std::move(a));
}

// Reads up to size bytes and stores exactly the bytes received; a negative read result counts as
// 0. A size of 0 stores an empty array without reading the stream.
int TPacket::PutFromStream(TStream& stream, int size) {
  if (size < 0) size = 0;
  TByteArray buf(static_cast<size_t>(size));
  int64_t got = size ? stream.Read(buf.data(), size) : 0;
  if (got < 0) got = 0;
  buf.resize(static_cast<size_t>(got));
  Put(buf);
  return static_cast<int>(got);
}

void TPacket::GetAsStreamData(TStream& stream) {
  const Variant& v = Next().Deref();
  const VarArray* a = v.Array();
  // Only a byte array is accepted; all of its bytes are written in one call.
  if (!a || a->ElemType() != kVarByte) Fail(kErrInvalidData);
  stream.WriteBuffer(a->Data(), static_cast<int64_t>(a->Count()));
}

void TPacket::PutData(const void* data, int len) {
  if (len < 0) len = 0;
  const auto* p = static_cast<const uint8_t*>(data);
  // A null pointer or a non-positive length stores an empty byte array.
  Put(p && len ? TByteArray(p, p + len) : TByteArray());
}

// ---------------------------------------------------------------------------
// TPacket: iteration

void TPacket::ForEach(const std::function<void(const Variant&)>& method) {
  // Each value passes through HandOut before the callback sees it.
  const TVariantArray copy = data_;
  for (const Variant& v : copy) method(HandOut(v));
}

void TPacket::ForEachPacket(const std::function<void(const PacketPtr&)>& method, bool force) {
  // Unless force is set, a property list is passed to the callback whole, once; otherwise each
  // packet-valued item is passed and other values are skipped.
  if (!force && IsPropertyList()) {
    method(PacketPtr(static_cast<IPacket*>(this)));
    return;
  }
  const TVariantArray copy = data_;
  for (const Variant& v : copy) {
    if (IPacket* p = PacketOfValue(v)) method(PacketPtr(p));
  }
}

// A non-packet gives an unnamed entry holding the value itself. A packet gives its type name with
// its single value, an empty variant array when it has none, or a new untyped packet over its
// values when it has several.
TPacketPropertyEntry TPacket::EntryForValue(const Variant& v) {
  IPacket* c = PacketOfValue(v);
  if (!c) return {std::string(), v};
  TReadablePacket* o = Obj(c);
  const size_t n = o->Items().size();
  if (n == 1) return {std::string(o->TypeName()), HandOut(o->Items()[0])};
  if (n == 0) return {std::string(o->TypeName()), Variant::MakeArray(kVarVariant, 0)};
  return {std::string(o->TypeName()), PacketAsValue(new TPacket(std::string_view(), o->Items()))};
}

std::vector<TPacketPropertyEntry> TPacket::GetPropertyEntries() {
  std::vector<TPacketPropertyEntry> out;
  if (!type_name_.empty()) {
    // A typed packet yields one entry: its single value, or a clone with the name cleared when it
    // holds zero or several values.
    if (data_.size() == 1) {
      out.push_back({type_name_.str(), HandOut(data_[0])});
    } else {
      PacketPtr copy = ClonePacket(PacketPtr(static_cast<IPacket*>(this)));
      Obj(copy.get())->SetTypeName({});
      out.push_back({type_name_.str(), PacketAsValue(copy.get())});
    }
    return out;
  }
  out.reserve(data_.size());
  for (const Variant& v : data_) out.push_back(EntryForValue(v));
  return out;
}

void TPacket::ForEachProperty(
    const std::function<void(const std::string&, const Variant&)>& method) {
  for (const TPacketPropertyEntry& e : GetPropertyEntries()) method(e.Name, e.Value);
}

PacketPtr TPacket::Filter(const std::function<bool(const Variant&)>& method) {
  PacketPtr r(new TPacket());
  const TVariantArray copy = data_;
  for (const Variant& v : copy) {
    // The test sees the stored value without HandOut, and Put dereferences it when it is added.
    if (method(v)) r->Put(v);
  }
  return r;
}

Variant TPacket::Find(const std::function<bool(const Variant&)>& method) {
  const TVariantArray copy = data_;
  for (const Variant& v : copy) {
    // Returns the stored value without HandOut, unlike ForEach and Map.
    if (method(v)) return v;
  }
  return Variant();
}

PacketPtr TPacket::FindPacket(const std::function<bool(const PacketPtr&)>& method) {
  const TVariantArray copy = data_;
  for (const Variant& v : copy) {
    PacketPtr p = VarToPacket(v);
    if (p && method(p)) return p;
  }
  return nullptr;
}

PacketPtr TPacket::Map(const std::function<Variant(const Variant&)>& method) {
  PacketPtr r(new TPacket());
  const TVariantArray copy = data_;
  for (const Variant& v : copy) r->Put(method(HandOut(v)));
  return r;
}

void TPacket::Splice(int start, int len) {
  const int n = static_cast<int>(data_.size());
  if (start < 0) start = 0;
  // A negative start counts as 0 and len is clipped to the end: with 5 values, start 3 and len 10
  // remove values 3 and 4.
  if (start >= n || len <= 0) return;
  if (len > n - start) len = n - start;
  data_.erase(data_.begin() + start, data_.begin() + start + len);
}

// ---------------------------------------------------------------------------
// Packet functions

PacketPtr NewPacket(std::string_view name) { return PacketPtr(new TPacket(name)); }

PacketPtr NewPacketOf(std::string_view name, const Variant& value) {
  auto* p = new TPacket(name);
  PacketPtr r(p);
  // Uses single_level, so an untyped packet given as the value has its items spliced into the new
  // packet.
  p->PutVars(TVariantArray{value}, true);
  return r;
}

PacketPtr NewPacketOfVars(std::string_view name, const TVariantArray& args, bool single_level) {
  auto* p = new TPacket(name);
  PacketPtr r(p);
  p->PutVars(args, single_level);
  return r;
}

PacketPtr NewPacketOfVars(const TVariantArray& args, bool single_level) {
  return NewPacketOfVars(std::string_view(), args, single_level);
}

PacketPtr NewPacketOfValues(std::string_view name, const std::vector<TValue>& values) {
  PacketPtr r(new TPacket(name));
  r->PutValues(values);
  return r;
}

PacketPtr NewPacketOnArray(std::string_view name, TVariantArray values) {
  return PacketPtr(new TPacket(name, std::move(values)));
}

PacketPtr NewPacketFrom(const PacketPtr& packet, int from_pos) {
  // Same rules as CreateFromPacket: -1 uses the source cursor, and a null source gives an empty
  // packet.
  return PacketPtr(TReadablePacket::CreateFromPacket(packet, from_pos));
}

}  // namespace vt
