#include "packets/packet.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/lib/variant_utils.h"
#include "platform/debug_output.h"
#include "platform/text.h"

namespace vt {

// The JSON writer (compact, without type words) serves as the text form.
std::string PacketTextAsJson(IPacket* packet);

namespace {

std::string PacketTextPlaceholder(IPacket*) { return "<Packet>"; }

std::atomic<TPacketTextFunc> g_packet_text{&PacketTextAsJson};

// Variant's text of a packet value goes through the packet's AsString.
std::string VariantIntfText(IInterface* intf) {
  if (!intf) return std::string();
  IPacket* p = dynamic_cast<IPacket*>(intf);
  if (!p) throw EVariantError("Invalid value conversion: Unknown to String");
  return p->AsString();
}

const bool g_variant_hook_installed = (SetVarIntfTextFunc(&VariantIntfText), true);

[[noreturn]] void Fail(const char* text) { throw Exception(text); }

const char kErrReading[] = "Error Reading Packet";
const char kErrInvalidData[] = "Invalid packet data.";

TReadablePacket* Obj(IPacket* p) { return p->Object(); }

// Kind Unknown holding a packet is handed out as kind Packet.
Variant HandOut(const Variant& v) {
  if (v.Type() == varUnknown) {
    if (IInterface* i = v.Intf()) {
      if (IPacket* p = PacketOfValue(v)) return PacketAsValue(p);
      (void)i;
      return v;
    }
    return Variant::FromPacketIntf(nullptr);
  }
  return v;
}

bool IsWholeArrayKind(uint16_t type, bool keep_var_array) {
  if (!(type & varArray)) return false;
  switch (type & varTypeMask) {
    case varSmallint:
    case varInteger:
    case varSingle:
    case varDouble:
    case varDate:
    case varBoolean:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varUInt64:
      return true;
    case varVariant:
      return keep_var_array;
    default:
      return false;
  }
}

Variant ArrayOfValues(const TVariantArray& values, size_t from = 0) {
  Variant a = Variant::MakeArray(varVariant, values.size() - from);
  Variant* items = a.MutableArray()->Items();
  for (size_t i = from; i < values.size(); ++i) items[i - from] = values[i];
  return a;
}

// A property packet's value: its single value, or the array of its values.
Variant PropertyValue(IPacket* p, bool for_entry) {
  const TVariantArray& d = Obj(p)->Items();
  if (d.size() == 1) return HandOut(d[0]);
  if (d.empty()) return for_entry ? Variant::MakeArray(varVariant, 0) : Variant();
  return ArrayOfValues(d);
}

// Elements of any array as values.
void ForEachElement(const VarArray* a, const std::function<void(const Variant&)>& f) {
  if (a->ElemSize() == 0) {
    for (size_t i = 0; i < a->Count(); ++i) f(a->Items()[i]);
  } else {
    for (size_t i = 0; i < a->Count(); ++i) f(a->Get(i));
  }
}

TVariantArray ElementsOf(const VarArray* a) {
  TVariantArray out;
  out.reserve(a->Count());
  ForEachElement(a, [&](const Variant& v) { out.push_back(v); });
  return out;
}

std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// A path when the first "." lies after the first and before the last character.
bool IsDottedPath(std::string_view name) {
  const size_t dot = name.find('.');
  return dot != std::string_view::npos && dot > 0 && dot + 1 < name.size();
}

IPacket* ClonePacketObject(IPacket* p);

Variant CloneStored(const Variant& v) {
  Variant c = CloneValue(v);
  if (IPacket* p = c.Type() == varPacket ? PacketOfValue(c) : nullptr) return PacketAsUnknown(p);
  return c;
}

IPacket* ClonePacketObject(IPacket* p) {
  TReadablePacket* src = Obj(p);
  TVariantArray values;
  values.reserve(src->Items().size());
  for (const Variant& v : src->Items()) values.push_back(CloneStored(v));
  if (p->IsProperty()) {
    auto* c = new TPropertyPacket(src->TypeName());
    c->RawData() = std::move(values);
    return c;
  }
  return new TPacket(src->TypeName(), std::move(values));
}

}  // namespace

// ---------------------------------------------------------------------------
// Values holding packets.

Variant PacketAsUnknown(IPacket* packet) { return Variant::FromUnknown(packet, kHintPacket); }
Variant PacketAsValue(IPacket* packet) { return Variant::FromPacketIntf(packet); }

void SetPacketTextFunc(TPacketTextFunc func) noexcept {
  g_packet_text.store(func ? func : &PacketTextPlaceholder, std::memory_order_release);
}
TPacketTextFunc GetPacketTextFunc() noexcept {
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
  const size_t n = data_.size();
  for (size_t i = 0; i < n; ++i) {
    Variant& v = items[i];
    const uint16_t t = v.Type();
    if (t < varOleStr) continue;
    if (t == varPacket || (t == varUnknown && v.IntfHint() == kHintPacket)) {
      if (IInterface* intf = v.TakeIntf())
        PacketObject(static_cast<IPacket*>(intf))->TReadablePacket::Release();
    } else {
      v = Variant();
    }
  }
  data_.ForgetReleased();
}

int32_t TReadablePacket::Release() noexcept {
  if (ref_count_.load(std::memory_order_acquire) == 1) {
    ref_count_.store(0, std::memory_order_relaxed);
    delete this;
    return 0;
  }
  return TInterfacedObject::Release();
}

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
  if (pos_ < 0 || pos_ >= static_cast<int>(data_.size())) Fail(kErrReading);
  return data_[pos_++];
}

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
uint32_t TReadablePacket::GetAsUInt() { return static_cast<uint32_t>(Next().ToInt64()); }
uint32_t TReadablePacket::GetAsLongWord() { return GetAsUInt(); }
int64_t TReadablePacket::GetAsInt64() { return Next().ToInt64(); }
uint64_t TReadablePacket::GetAsUInt64() { return Next().ToUInt64(); }
std::string TReadablePacket::GetAsStr() { return Next().ToString(); }

std::string TReadablePacket::GetAsStr_() {
  const Variant& v = Next().Deref();
  if (v.IsString() || v.IsNumeric()) return v.ToString();
  return std::string();
}

bool TReadablePacket::GetAsBoolean() { return Next().ToBool(); }
uint8_t TReadablePacket::GetAsByte() { return static_cast<uint8_t>(Next().ToInt32()); }
Variant TReadablePacket::GetAsVar() { return HandOut(Next()); }
void TReadablePacket::GetAsVar(Variant& value) { value = GetAsVar(); }
double TReadablePacket::GetAsDateTime() { return Next().ToDouble(); }
double TReadablePacket::GetAsDouble() { return Next().ToDouble(); }

void TReadablePacket::GetAsData(void* buffer, int size) {
  const Variant& v = Next().Deref();
  const VarArray* a = v.Array();
  if (!a || a->ElemType() != varByte || a->Count() != static_cast<size_t>(size < 0 ? 0 : size) ||
      size < 0) {
    Fail(kErrInvalidData);
  }
  if (!buffer) Fail("Invalid Parameter.");
  if (size) std::memcpy(buffer, a->Data(), static_cast<size_t>(size));
}

TByteArray TReadablePacket::GetAsByteArray() {
  const Variant& v = Next().Deref();
  if (const VarArray* a = v.Array()) {
    if (a->ElemType() != varByte) Fail(kErrInvalidData);
    const auto* p = static_cast<const uint8_t*>(a->Data());
    return TByteArray(p, p + a->Count());
  }
  if (v.IsNumeric()) return TByteArray{v.ToByte()};
  Fail(kErrInvalidData);
}

std::vector<int32_t> TReadablePacket::GetAsIntArray() {
  const Variant& v = Next().Deref();
  if (const VarArray* a = v.Array()) {
    if (a->ElemType() != varInteger) Fail(kErrInvalidData);
    std::vector<int32_t> out(a->Count());
    if (!out.empty()) std::memcpy(out.data(), a->Data(), out.size() * sizeof(int32_t));
    return out;
  }
  if (v.IsNumeric()) return {v.ToInt32()};
  Fail(kErrInvalidData);
}

std::vector<int64_t> TReadablePacket::GetAsInt64Array() {
  const Variant& v = Next().Deref();
  if (const VarArray* a = v.Array()) {
    if (a->ElemType() != varInteger) Fail(kErrInvalidData);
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
    if (a->Count() == 0) return {};
    if (a->ElemType() != varOleStr && a->ElemType() != varVariant) Fail(kErrInvalidData);
    std::vector<std::string> out;
    out.reserve(a->Count());
    for (size_t i = 0; i < a->Count(); ++i) out.push_back(a->Items()[i].ToString());
    return out;
  }
  if (v.IsNumeric()) return {v.ToString()};
  Fail(kErrInvalidData);
}

PacketPtr TReadablePacket::GetAsPacket() {
  PacketPtr p = VarToPacket(Next());
  if (!p) Fail("Packet Error: Missing child packet.");
  p->Reset();
  return p;
}

PacketPtr TReadablePacket::GetAsPacketClone() {
  return PacketPtr(CreateFromPacket(PacketPtr(static_cast<IPacket*>(this)), pos_));
}

PacketPtr TReadablePacket::GetPacket(int index) {
  if (index < 0 || index >= static_cast<int>(data_.size())) throw EArgumentOutOfRange();
  return VarToPacket(data_[index]);
}

void TReadablePacket::GetAsStrings(TStrings& lines, bool append_string) {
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

PacketPtr TReadablePacket::AsUntyped() {
  if (type_name_.empty()) return PacketPtr(static_cast<IPacket*>(this));
  PacketPtr w(new TPacket());
  w->RawData().push_back(PacketAsUnknown(this));
  return w;
}

void TReadablePacket::Clear() {
  data_.clear();
  pos_ = 0;
}

bool TReadablePacket::PropertyListTest() const noexcept {
  const size_t n = data_.size();
  if (!type_name_.empty() && n == 1) return true;
  if (n == 0) return false;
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

inline int ValueDataSize(const Variant& v0) {
  const Variant& v = v0.Deref();
  switch (v.Type()) {
    case varSmallint:
    case varBoolean:
    case varWord:
      return 3;
    case varInteger:
    case varLongWord:
      return 5;
    case varSingle:
    case varDouble:
    case varCurrency:
    case varDate:
    case varInt64:
    case varUInt64:
      return 9;
    case varShortInt:
    case varByte:
      return 2;
    case varOleStr:
    case varUString:
      return static_cast<int>(v.WideView().size()) + 5;
    case varString:
      return static_cast<int>(v.AnsiView().size()) + 5;
    case varUnknown:
    case varPacket:
      if (IPacket* p = PacketOfValue(v)) return PacketDataSize(PacketObject(p)) + 1;
      return 1;
    default:
      if (const VarArray* a = v.Array()) {
        if (a->ElemSize()) return 5 + static_cast<int>(a->Count() * a->ElemSize());
        int n = 5;
        for (size_t i = 0; i < a->Count(); ++i) n += ValueDataSize(a->Items()[i]);
        return n;
      }
      return 1;
  }
}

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
  if (name_len16_ < 0) name_len16_ = static_cast<int>(Utf16LengthOfUtf8(type_name_));
  return name_len16_;
}

int TReadablePacket::DataSize() { return PacketDataSize(this); }

Variant TReadablePacket::GetVar(int index) {
  if (index < 0 || index >= static_cast<int>(data_.size())) return Variant();
  return HandOut(data_[index]);
}

// ---------------------------------------------------------------------------
// TPacket: writing

void TPacket::PutVar(const Variant& value) {
  const Variant& v = value.Deref();
  if ((v.Type() == varUnknown || v.Type() == varPacket) && !v.Intf()) {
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
    if (single_level && a.Type() == varUnknown) {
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
  const TVariantArray copy = Obj(values.get())->Items();  // the source may be this packet
  for (const Variant& v : copy) PutVar(HandOut(v));
}

void TPacket::PutValues(const Variant& values) {
  const Variant& v = values.Deref();
  if (const VarArray* a = v.Array()) {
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
  if (!v.IsEmpty()) data_.push_back(v);
}

void TPacket::PutValues(const std::vector<TValue>& values) {
  for (const TValue& v : values) PutVar(TValueToVariant(v));
}

void TPacket::Put(int32_t value) { data_.emplace_back(value); }
void TPacket::Put(std::string_view value) { data_.emplace_back(value); }
void TPacket::Put(const Variant& value) { data_.push_back(value.Deref()); }

void TPacket::Put(const TByteArray& value) {
  Variant a = Variant::MakeArray(varByte, value.size());
  if (!value.empty()) std::memcpy(a.MutableArray()->Data(), value.data(), value.size());
  data_.push_back(std::move(a));
}

void TPacket::Put(const std::vector<int32_t>& value) {
  Variant a = Variant::MakeArray(varInteger, value.size());
  if (!value.empty()) std::memcpy(a.MutableArray()->Data(), value.data(), value.size() * 4);
  data_.push_back(std::move(a));
}

void TPacket::Put(const std::vector<uint32_t>& value) {
  Variant a = Variant::MakeArray(varLongWord, value.size());
  if (!value.empty()) std::memcpy(a.MutableArray()->Data(), value.data(), value.size() * 4);
  data_.push_back(std::move(a));
}

void TPacket::Put(const TStrings& lines) {
  Variant a = Variant::MakeArray(varOleStr, lines.size());
  VarArray* arr = a.MutableArray();
  for (size_t i = 0; i < lines.size(); ++i)
    arr->Items()[i] = Variant::FromOleStr(Utf8ToUtf16(lines[i]));
  data_.push_back(std::move(a));
}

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
  if (!a || a->ElemType() != varByte) Fail(kErrInvalidData);
  stream.WriteBuffer(a->Data(), static_cast<int64_t>(a->Count()));
}

void TPacket::PutData(const void* data, int len) {
  if (len < 0) len = 0;
  const auto* p = static_cast<const uint8_t*>(data);
  Put(p && len ? TByteArray(p, p + len) : TByteArray());
}

// ---------------------------------------------------------------------------
// TPacket: iteration

void TPacket::ForEach(const std::function<void(const Variant&)>& method) {
  const TVariantArray copy = data_;
  for (const Variant& v : copy) method(HandOut(v));
}

void TPacket::ForEachPacket(const std::function<void(const PacketPtr&)>& method, bool force) {
  if (!force && IsPropertyList()) {
    method(PacketPtr(static_cast<IPacket*>(this)));
    return;
  }
  const TVariantArray copy = data_;
  for (const Variant& v : copy) {
    if (IPacket* p = PacketOfValue(v)) method(PacketPtr(p));
  }
}

TPacketPropertyEntry TPacket::EntryForValue(const Variant& v) {
  IPacket* c = PacketOfValue(v);
  if (!c) return {std::string(), v};
  TReadablePacket* o = Obj(c);
  const size_t n = o->Items().size();
  if (n == 1) return {std::string(o->TypeName()), HandOut(o->Items()[0])};
  if (n == 0) return {std::string(o->TypeName()), Variant::MakeArray(varVariant, 0)};
  return {std::string(o->TypeName()), PacketAsValue(new TPacket(std::string_view(), o->Items()))};
}

std::vector<TPacketPropertyEntry> TPacket::GetPropertyEntries() {
  std::vector<TPacketPropertyEntry> out;
  if (!type_name_.empty()) {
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
    if (method(v)) r->Put(v);
  }
  return r;
}

Variant TPacket::Find(const std::function<bool(const Variant&)>& method) {
  const TVariantArray copy = data_;
  for (const Variant& v : copy) {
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
  if (start >= n || len <= 0) return;
  if (len > n - start) len = n - start;
  data_.erase(data_.begin() + start, data_.begin() + start + len);
}

// ---------------------------------------------------------------------------
// TPacket: properties

IPacket* TPacket::FindProperty(std::string_view name, int* index) {
  for (size_t i = 0; i < data_.size(); ++i) {
    IPacket* p = PacketOfValue(data_[i]);
    if (!p) continue;
    TReadablePacket* o = Obj(p);
    if (!o->TypeName().empty()) {
      if (EqualsIgnoreAsciiCase(o->TypeName(), name)) {
        if (index) *index = static_cast<int>(i);
        return p;
      }
    } else if (o->Items().size() == 1) {
      IPacket* q = PacketOfValue(o->Items()[0]);
      if (q && EqualsIgnoreAsciiCase(Obj(q)->TypeName(), name)) {
        if (index) *index = static_cast<int>(i);
        return q;
      }
    }
  }
  return nullptr;
}

void TPacket::DoPutProperty(std::string_view name, const Variant& value0, TPropertyFlags flags) {
  const Variant value = value0.Deref();
  if (!name.empty() && EqualsIgnoreAsciiCase(name, type_name_)) {
    Clear();
    if (!value.IsEmpty()) PutValues(value);
    return;
  }
  if (flags.Contains(prRemoveEmpty) && value.IsEmpty()) {
    DelPropValue(name);
    return;
  }
  if (IPacket* p = FindProperty(name)) {
    PacketPtr hold(p);
    p->Clear();
    p->PutValues(value);
    return;
  }
  if (!value.IsEmpty()) {
    data_.push_back(
        PacketAsUnknown(new TPropertyPacket(name, value, flags.Contains(prRetainArray))));
  }
}

void TPacket::PutProperty(std::string_view name, const Variant& value, TPropertyFlags flags) {
  if (!flags.Contains(prResolveDots) || !IsDottedPath(name)) {
    DoPutProperty(name, value, flags);
    return;
  }
  const std::vector<std::string_view> parts = SplitDots(name);
  const bool allow_create = !(value.IsEmpty() && flags.Contains(prRemoveEmpty));
  PacketPtr cur(static_cast<IPacket*>(this));
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    cur = cur->GetPropertyObj(parts[i], allow_create);
    if (!cur) return;
  }
  static_cast<TPacket*>(Obj(cur.get()))->DoPutProperty(parts.back(), value, flags);
}

void TPacket::AddProperty(std::string_view name, const Variant& value) {
  if (value.IsEmpty()) return;
  data_.push_back(PacketAsUnknown(new TPropertyPacket(name, value, true)));
}

void TPacket::AppendPacket(const PacketPtr& value) {
  if (!value) return;
  if (value->IsTyped()) {
    data_.push_back(PacketAsUnknown(value.get()));
    return;
  }
  const TVariantArray copy = Obj(value.get())->Items();
  data_.insert(data_.end(), copy.begin(), copy.end());
}

void TPacket::MakeUntyped(bool force) {
  if (type_name_.empty()) return;
  const std::string name = type_name_.str();
  if (data_.size() == 1) {
    const Variant v = data_[0];
    data_.clear();
    data_.push_back(PacketAsUnknown(new TPropertyPacket(name, v, true)));
    SetTypeName({});
  } else if (data_.empty()) {
    SetTypeName({});
  } else if (force) {
    const Variant all = ArrayOfValues(data_);
    data_.clear();
    data_.push_back(PacketAsUnknown(new TPropertyPacket(name, all, false)));
    SetTypeName({});
  }
}

void TPacket::SetVar(int index, const Variant& value0) {
  if (index < 0 || index >= static_cast<int>(data_.size())) throw EArgumentOutOfRange();
  const Variant& value = value0.Deref();
  const Variant& cur = data_[index];
  const bool packet_value = value.Type() == varUnknown || value.Type() == varPacket;
  if (!packet_value && cur.Type() == value.Type() && cur.Type() != varUnknown) {
    try {
      if (CompareVariants(cur, value) == vrEqual) return;
    } catch (const Exception&) {
    }
  }
  data_[index] = value;
}

Variant TPacket::GetPropValue(std::string_view name) {
  Variant v;
  GetProperty(name, Variant(), v);
  return v;
}

void TPacket::SetPropValue(std::string_view name, const Variant& value) {
  DoPutProperty(name, value, {});
}

bool TPacket::GetProperty(std::string_view name, const Variant& def, Variant& value) {
  if (EqualsIgnoreAsciiCase(type_name_, name) && !type_name_.empty()) {
    if (data_.size() == 1)
      value = HandOut(data_[0]);
    else if (data_.empty())
      value = Variant();
    else
      value = ArrayOfValues(data_);
    return true;
  }
  if (IPacket* p = FindProperty(name)) {
    value = PropertyValue(p, false);
    return true;
  }
  value = def;
  return false;
}

Variant TPacket::GetProperty(std::string_view name, const Variant& def) {
  Variant v;
  GetProperty(name, def, v);
  return v;
}

Variant TPacket::QueryProperty(std::string_view dotted_name, const Variant& def) {
  Variant r;
  if (!IsDottedPath(dotted_name)) {
    GetProperty(dotted_name, def, r);
  } else {
    const std::vector<std::string_view> parts = SplitDots(dotted_name);
    PacketPtr cur(static_cast<IPacket*>(this));
    size_t i = 0;
    if (EqualsIgnoreAsciiCase(parts[0], type_name_) && !type_name_.empty()) i = 1;
    for (; i + 1 < parts.size(); ++i) {
      cur = cur->GetPropertyObj(parts[i], false);
      if (!cur) return def;
    }
    cur->GetProperty(parts.back(), def, r);
  }
  if (r.IsEmpty() || (r.IsNull() && !def.IsEmpty())) return def;
  return r;
}

void TPacket::RemoveProperty(std::string_view dotted_name) {
  PutProperty(dotted_name, Variant(), {prResolveDots, prRemoveEmpty});
}

PacketPtr TPacket::GetPropertyObj(std::string_view name, bool allow_create) {
  if (IPacket* p = FindProperty(name)) return PacketPtr(p);
  if (!allow_create) return nullptr;
  IPacket* p = new TPropertyPacket(name);
  data_.push_back(PacketAsUnknown(p));
  return PacketPtr(p);
}

Variant TPacket::GetPropValueByIndex(int index) { return GetPropertyEntryByIndex(index).Value; }

std::string TPacket::GetPropName(int index) {
  if (!type_name_.empty() && data_.size() == 1) return type_name_.str();
  if (index < 0 || index >= static_cast<int>(data_.size())) return std::string();
  if (IPacket* p = PacketOfValue(data_[index])) return std::string(Obj(p)->TypeName());
  return std::string();
}

bool TPacket::Exists(std::string_view name) {
  if (!type_name_.empty() && EqualsIgnoreAsciiCase(type_name_, name)) return true;
  return FindProperty(name) != nullptr;
}

TPacketPropertyEntry TPacket::GetPropertyEntryByIndex(int index) {
  if (index < 0 || index >= static_cast<int>(data_.size())) return {std::string(), Variant()};
  if (!type_name_.empty() && data_.size() == 1) return {type_name_.str(), HandOut(data_[0])};
  return EntryForValue(data_[index]);
}

void TPacket::DelPropValue(std::string_view name) {
  if (data_.size() == 1 && EqualsIgnoreAsciiCase(type_name_, name) && !type_name_.empty()) {
    Clear();
    SetTypeName({});
    return;
  }
  for (size_t i = 0; i < data_.size(); ++i) {
    IPacket* p = PacketOfValue(data_[i]);
    if (p && !Obj(p)->TypeName().empty() && EqualsIgnoreAsciiCase(Obj(p)->TypeName(), name)) {
      data_.erase(data_.begin() + static_cast<ptrdiff_t>(i));
      return;
    }
  }
}

void TPacket::RenPropValue(std::string_view name, std::string_view new_name) {
  if (IPacket* p = FindProperty(name)) Obj(p)->SetTypeName(new_name);
}

RefPtr<IPacketPropertyAccess> TPacket::Add(std::string_view name, const Variant& value) {
  DoPutProperty(name, value, {});
  return RefPtr<IPacketPropertyAccess>(this);
}

RefPtr<IPacketPropertyAccess> TPacket::AddV(std::string_view name, const Variant& value) {
  PutProperty(name, value, {prResolveDots});
  return RefPtr<IPacketPropertyAccess>(this);
}

// ---------------------------------------------------------------------------
// TPacket: merging

PacketPtr TPacket::Apply(const Variant& value0, TApplyFlags flags) {
  const Variant& value = value0.Deref();
  if (value.IsEmpty()) return PacketPtr(static_cast<IPacket*>(this));
  if (value.Type() == varPacket || (value.Type() == varUnknown && PacketOfValue(value))) {
    return Apply(PacketPtr(PacketOfValue(value)), flags);
  }
  Fail("Error: only packet variants can be applied");
}

void TPacket::MergeEntry(const std::string& name, const Variant& v, TApplyFlags flags) {
  Variant existing;
  if (GetProperty(name, Variant(), existing)) {
    if (flags.Contains(afDeep) && VarIsPacket(existing) && VarIsPacket(v)) {
      PacketPtr ep = VarToPacket(existing);
      PacketPtr vp = VarToPacket(v);
      if (ep && vp && ep->IsPropertyList() && vp->IsPropertyList()) {
        ep->MakeUntyped(true);
        ep->Apply(vp, flags);
        DoPutProperty(name, PacketAsValue(ep.get()), {});
        return;
      }
    }
    if (flags.Contains(afOverwrite))
      DoPutProperty(name, flags.Contains(afCopy) ? CloneValue(v) : v, {});
    return;
  }
  const Variant nv = flags.Contains(afCopy) ? CloneValue(v) : v;
  if (!nv.IsEmpty()) data_.push_back(PacketAsUnknown(new TPropertyPacket(name, nv, true)));
}

PacketPtr TPacket::Apply(const PacketPtr& value, TApplyFlags flags) {
  PacketPtr self(static_cast<IPacket*>(this));
  if (!value || value->Empty()) return self;
  if (value->IsTyped()) {
    PacketPtr wrapped(new TPacket());
    wrapped->RawData().push_back(PacketAsUnknown(value.get()));
    return Apply(wrapped, flags);
  }
  if (!value->IsPropertyList()) {
    DebugOutput("********************** >>> apply called with non properties list -> " +
                value->AsString());
  }
  const std::vector<TPacketPropertyEntry> entries = value->GetProperties()->GetPropertyEntries();
  for (const TPacketPropertyEntry& e : entries) MergeEntry(e.Name, e.Value, flags);
  return self;
}

PacketPtr TPacket::Merge(const PacketPtr& value, TApplyFlags flags) {
  return Apply(value, flags + afOverwrite);
}

TPacketRecordAdder TPacket::Records(const std::vector<std::string>& columns) {
  return TPacketRecordAdder(PacketPtr(static_cast<IPacket*>(this)), columns);
}

TPacketRecordAdder TPacketRecordAdder::operator()(const TVariantArray& values) const {
  PacketPtr rec(new TPacket());
  for (size_t i = 0; i < columns_.size(); ++i) {
    rec->PutProperty(columns_[i], i < values.size() ? values[i] : Variant::Null(), {prResolveDots});
  }
  target_->RawData().push_back(PacketAsUnknown(rec.get()));
  return *this;
}

// ---------------------------------------------------------------------------
// TPropertyPacket

TPropertyPacket::TPropertyPacket(std::string_view name, const Variant& prop_value,
                                 bool keep_var_array)
    : TPacket(name) {
  const Variant& v = prop_value.Deref();
  if (IsWholeArrayKind(v.Type(), keep_var_array)) {
    data_.push_back(v);
    return;
  }
  PutValues(v);
}

// ---------------------------------------------------------------------------
// Packet functions

PacketPtr NewPacket(std::string_view name) { return PacketPtr(new TPacket(name)); }

PacketPtr NewPacketOf(std::string_view name, const Variant& value) {
  auto* p = new TPacket(name);
  PacketPtr r(p);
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
  return PacketPtr(TReadablePacket::CreateFromPacket(packet, from_pos));
}

PacketPtr ClonePacket(const PacketPtr& packet) {
  if (!packet) return nullptr;
  TReadablePacket* src = Obj(packet.get());
  TVariantArray values;
  values.reserve(src->Items().size());
  for (const Variant& v : src->Items()) values.push_back(CloneStored(v));
  return PacketPtr(new TPacket(src->TypeName(), std::move(values)));
}

Variant CloneValue(const Variant& value) {
  const Variant& v = value.Deref();
  if (v.Type() == (varArray | varVariant)) {
    const VarArray* a = v.Array();
    Variant r = Variant::MakeArray(varVariant, a->Count());
    Variant* out = r.MutableArray()->Items();
    for (size_t i = 0; i < a->Count(); ++i) out[i] = CloneValue(a->Items()[i]);
    return r;
  }
  if (IPacket* p = PacketOfValue(v)) {
    IPacket* c = ClonePacketObject(p);
    return PacketAsValue(c);
  }
  return v;
}

bool IsPacketValue(const Variant& value, PacketPtr& packet) {
  if (value.Type() == varUnknown || value.Type() == varPacket) {
    packet = PacketPtr(PacketOfValue(value));
    return true;
  }
  packet = nullptr;
  return false;
}

namespace {

// The packet an array of values makes when its elements form a property list.
PacketPtr PropertyListOfArray(const Variant& v) {
  PacketPtr p = NewPacketOfVars(std::string_view(), ElementsOf(v.Array()), true);
  if (p->IsPropertyList()) return p;
  return nullptr;
}

}  // namespace

bool VarIsPacket(const Variant& value) {
  const Variant& v = value.Deref();
  if (PacketOfValue(v)) return true;
  if (v.Type() == (varArray | varVariant)) return PropertyListOfArray(v) != nullptr;
  return false;
}

PacketPtr VarToPacket(const Variant& value) {
  const Variant& v = value.Deref();
  switch (v.Type()) {
    case varUnknown:
      if (!v.Intf()) return nullptr;
      if (IPacket* p = PacketOfValue(v)) return PacketPtr(p);
      return NewPacket();
    case varPacket:
      if (IPacket* p = PacketOfValue(v)) return PacketPtr(p);
      return NewPacket();
    default:
      break;
  }
  if (const VarArray* a = v.Array()) {
    if (a->ElemType() == varVariant) {
      if (PacketPtr p = PropertyListOfArray(v)) return p;
    }
    return NewPacketOnArray(std::string_view(), ElementsOf(a));
  }
  return nullptr;
}

bool TryVarAsPacket(const Variant& value, PacketPtr& packet) {
  const Variant& v = value.Deref();
  packet = nullptr;
  if (v.Type() == varUnknown) {
    if (!v.Intf()) {
      packet = NewPacket();
      return true;
    }
    if (IPacket* p = PacketOfValue(v)) {
      packet = PacketPtr(p);
      return true;
    }
    return false;
  }
  if (v.Type() == varPacket) {
    if (IPacket* p = PacketOfValue(v)) {
      packet = PacketPtr(p);
      return true;
    }
    return false;
  }
  if (v.Type() == (varArray | varVariant)) {
    packet = PropertyListOfArray(v);
    return packet != nullptr;
  }
  return false;
}

Variant VarAsPacketVariant(const Variant& value) {
  const Variant& v = value.Deref();
  if (IPacket* p = PacketOfValue(v)) return PacketAsValue(p);
  if (const VarArray* a = v.Array())
    return PacketAsValue(NewPacketOnArray({}, ElementsOf(a)).get());
  PacketPtr p = NewPacket();
  p->RawData().push_back(v);
  return PacketAsValue(p.get());
}

PacketPtr TValueToPacket(const TValue& value) {
  PacketPtr p;
  if (value.GetKind() == TValue::Kind::kPacket)
    p = value.AsPacket();
  else if (value.GetKind() == TValue::Kind::kVariant)
    p = VarToPacket(value.AsVariant());
  return p ? p : NewPacket();
}

// ---------------------------------------------------------------------------
// Reflective values

TValue VariantToTValue(const Variant& value) {
  const Variant& v = value.Deref();
  using K = TValue::Kind;
  switch (v.Type()) {
    case varEmpty:
      return TValue();
    case varNull:
      return TValue::FromVariant(Variant::Null());
    case varBoolean:
      return TValue::FromBool(v.RawBool());
    case varDate:
      return TValue::FromDateTime(v.RawDouble());
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
      return TValue::FromInt(v.ToInt32());
    case varLongWord:
      return TValue::FromCardinal(v.RawU32());
    case varInt64:
      return TValue::FromInt64(v.RawI64());
    case varUInt64:
      return TValue::FromUInt64(v.RawU64());
    case varSingle:
    case varDouble:
    case varCurrency:
      return TValue::FromFloat(v.ToDouble());
    case varOleStr:
    case varUString:
    case varString:
      return TValue::FromString(v.ToString());
    default:
      break;
  }
  if (IPacket* p = PacketOfValue(v)) return TValue::FromPacket(PacketPtr(p));
  if (const VarArray* a = v.Array()) {
    K elem = K::kVariant;
    if (a->ElemType() == varInteger)
      elem = K::kInteger;
    else if (a->ElemType() == varOleStr)
      elem = K::kString;
    else if (a->ElemType() == varByte)
      elem = K::kByte;
    std::vector<TValue> items;
    items.reserve(a->Count());
    ForEachElement(a, [&](const Variant& e) {
      switch (elem) {
        case K::kInteger:
          items.push_back(TValue::FromInt(e.RawI32()));
          break;
        case K::kString:
          items.push_back(TValue::FromString(e.ToString()));
          break;
        case K::kByte:
          items.push_back(TValue::FromByte(e.RawU8()));
          break;
        default:
          items.push_back(VariantToTValue(e));
          break;
      }
    });
    return TValue::FromArray(elem, std::move(items));
  }
  // Anything the conversions above do not cover travels as a packet of it.
  PacketPtr p = NewPacket();
  p->RawData().push_back(v);
  return TValue::FromPacket(p);
}

Variant TValueToVariant(const TValue& t) {
  using K = TValue::Kind;
  switch (t.GetKind()) {
    case K::kEmpty:
      return Variant();
    case K::kBoolean:
      return Variant(t.AsBool());
    case K::kEnum:
      return Variant(static_cast<int64_t>(t.AsOrdinal()));
    case K::kByte:
      return Variant(static_cast<uint8_t>(t.AsOrdinal()));
    case K::kInteger:
      return Variant(static_cast<int32_t>(t.AsOrdinal()));
    case K::kCardinal:
      return Variant(static_cast<uint32_t>(t.AsOrdinal()));
    case K::kInt64:
      return Variant(static_cast<int64_t>(t.AsOrdinal()));
    case K::kUInt64:
      return Variant(t.AsUInt64());
    case K::kFloat:
      return Variant(t.AsFloat());
    case K::kDateTime:
      return Variant::FromDate(t.AsFloat());
    case K::kString:
      return Variant(t.AsString());
    case K::kVariant:
      return t.AsVariant();
    case K::kPacket: {
      PacketPtr p = t.AsPacket();
      return p ? PacketAsValue(p.get()) : Variant::FromPacketIntf(nullptr);
    }
    case K::kRecord: {
      Variant a = Variant::MakeArray(varByte, t.RecordBytes().size());
      if (!t.RecordBytes().empty())
        std::memcpy(a.MutableArray()->Data(), t.RecordBytes().data(), t.RecordBytes().size());
      return a;
    }
    case K::kArray: {
      const auto& items = t.Elements();
      uint16_t elem = varVariant;
      if (t.ElementKind() == K::kString)
        elem = varOleStr;
      else if (t.ElementKind() == K::kInteger)
        elem = varInteger;
      else if (t.ElementKind() == K::kByte)
        elem = varByte;
      Variant a = Variant::MakeArray(elem, items.size());
      VarArray* arr = a.MutableArray();
      for (size_t i = 0; i < items.size(); ++i) arr->Set(i, TValueToVariant(items[i]));
      return a;
    }
  }
  return Variant();
}

}  // namespace vt
