// The plain object adapter, ObjectToPacket and PacketToObject, and the value
// conversions of the registration.
#include "packets/object_adapter.h"

#include <string>

#include "packets/object_adapter_internal.h"
#include "platform/text.h"

namespace vt {

namespace object_registry_detail {

void ThrowNoPacket() { throw VariantError("Invalid value conversion: a packet is needed"); }

Variant ClonedPacketValue(const PacketPtr& p) {
  // A null packet yields an empty Variant rather than a packet value.
  if (!p) return Variant();
  return PacketAsValue(ClonePacket(p).get());
}

PacketPtr ClonedPacketOf(const Variant& v) {
  // Null converts to no packet, and a non-null value that is not a packet throws.
  if (v.IsNull()) return nullptr;
  PacketPtr p = VarToPacket(v);
  if (!p) ThrowNoPacket();
  return ClonePacket(p);
}

std::vector<Variant> ElementsForArray(const Variant& v) {
  std::vector<Variant> out;
  // An array gives its elements in order; any other value becomes a one-element list of its
  // dereferenced value.
  if (const VarArray* a = v.Array()) {
    out.reserve(a->Count());
    for (size_t i = 0; i < a->Count(); ++i) out.push_back(a->Get(i));
  } else {
    out.push_back(v.Deref());
  }
  return out;
}

int64_t CheckedEnumValue(const Variant& v, int64_t lo, int64_t hi) {
  // Values outside [lo, hi] throw and name the value, so 7 with lo 0 and hi 3 fails.
  const int64_t n = v.ToInt64();
  if (n < lo || n > hi) throw VariantError("Enumeration value out of range: " + std::to_string(n));
  return n;
}

}  // namespace object_registry_detail

const PropertyDef* ClassInfo::Find(std::string_view prop_name) const {
  // Linear search in registration order with ASCII case folding, so "host" finds "Host"; if two
  // names differ only in case, the first wins.
  for (const PropertyDef& d : props)
    if (EqualsIgnoreAsciiCase(d.name, prop_name)) return &d;
  return nullptr;
}

namespace object_adapter_detail {

// Per-thread count of running conversions: NestingLevel raises it for a call's duration, and
// CheckNesting compares it with kMaxPacketNesting.
thread_local int t_nesting = 0;

void CheckNesting(const PropertyDef& prop) {
  if (t_nesting >= kMaxPacketNesting)
    throw EPacketConversionsException(prop.QualifiedName() + ": nesting deeper than " +
                                      std::to_string(kMaxPacketNesting) + " levels");
}

}  // namespace object_adapter_detail

using object_adapter_detail::NestingLevel;

// ---------------------------------------------------------------------------
// TRttiObjPropertyAdapter

std::string_view TRttiObjPropertyAdapter::MappedName(const PropertyDef& prop,
                                                     TIPacketPropertyAccessType) {
  return prop.name;
}

Variant TRttiObjPropertyAdapter::ReadObjectProperty(const PropertyDef& prop) {
  throw Exception("Invalid READ property type - " + prop.name + ":" + prop.type_name);
}

bool TRttiObjPropertyAdapter::IsPropertyIncluded(const PropertyDef& prop,
                                                 TIPacketPropertyAccessType access) {
  // Indexed lists never take part in this adapter. A property below visibility_ is left out, and
  // the direction picks readable or writable.
  if (prop.kind == PropKind::kIndexedList) return false;
  if (prop.visibility < visibility_) return false;
  return access == toPacket ? prop.readable : prop.writable;
}

void TRttiObjPropertyAdapter::WriteProperty(const PropertyDef& prop, const Variant& value) {
  // Objects, lists and properties without a writer throw, naming the property and its type.
  if (prop.kind != PropKind::kValue || !prop.write)
    throw Exception("Invalid WRITE property type - " + prop.name + ":" + prop.type_name);
  prop.write(obj_, value);
}

bool TRttiObjPropertyAdapter::IsValueSkipped(const PropertyDef&, const Variant&) { return false; }

Variant TRttiObjPropertyAdapter::ReadOtherProperty(const PropertyDef&) { return Variant(); }

Variant TRttiObjPropertyAdapter::ReadProperty(const PropertyDef& prop) {
  Variant v;
  switch (prop.kind) {
    case PropKind::kValue:
      v = prop.read(obj_);
      break;
    case PropKind::kObject:
    case PropKind::kObjectList:
      v = ReadObjectProperty(prop);
      break;
    case PropKind::kIndexedList:
      v = ReadOtherProperty(prop);
      break;
  }
  // An empty value is returned as is. A non-empty one that the subclass skips also becomes empty,
  // which ObjectToPacket leaves out.
  if (!v.IsEmpty() && IsValueSkipped(prop, v)) return Variant();
  return v;
}

std::vector<TPropertyInfo> TRttiObjPropertyAdapter::GetPropList(TIPacketPropertyAccessType access) {
  std::vector<TPropertyInfo> out;
  out.reserve(typ_->props.size());
  for (const PropertyDef& d : typ_->props)
    if (IsPropertyIncluded(d, access)) out.push_back({d.name, MappedName(d, access), &d});
  return out;
}

const std::vector<TPropertyInfo>& TRttiObjPropertyAdapter::PropList(
    TIPacketPropertyAccessType access) {
  // list_ is rebuilt on every call, so a reference kept from an earlier call sees the new
  // contents.
  list_ = GetPropList(access);
  return list_;
}

Variant TRttiObjPropertyAdapter::GetProp(std::string_view name) {
  const PropertyDef* d = typ_->Find(name);
  // A missing or excluded property reads as empty instead of throwing.
  if (!d || !IsPropertyIncluded(*d, toPacket)) return Variant();
  return ReadProperty(*d);
}

void TRttiObjPropertyAdapter::SetProp(std::string_view name, const Variant& value) {
  const PropertyDef* d = typ_->Find(name);
  // Unknown or excluded names are ignored without error.
  if (d && IsPropertyIncluded(*d, fromPacket)) WriteProperty(*d, value);
}

Variant TRttiObjPropertyAdapter::GetEntry(const TPropertyInfo& entry) {
  // An entry carrying its definition skips the look-up by name; one without falls back to GetProp.
  return entry.Obj ? ReadProperty(*entry.Obj) : GetProp(entry.Name);
}

void TRttiObjPropertyAdapter::SetEntry(const TPropertyInfo& entry, const Variant& value) {
  if (entry.Obj)
    WriteProperty(*entry.Obj, value);
  else
    SetProp(entry.Name, value);
}

// ---------------------------------------------------------------------------

PacketPtr ObjectToPacket(std::string_view name, IPacketPropertyAdapter& adapter) {
  // The level is held for the whole call, so conversions started inside GetEntry count one level
  // deeper.
  NestingLevel level;
  PacketPtr p = NewPacket(name);
  for (const TPropertyInfo& entry : adapter.PropList(toPacket)) {
    Variant v = adapter.GetEntry(entry);
    // Empty values are left out, so a reader sees them as absent.
    if (!v.IsEmpty()) p->AddProperty(entry.MappedName, v);
  }
  return p;
}

void PacketToObject(IPacket* packet, IPacketPropertyAdapter& adapter) {
  if (!packet) return;
  NestingLevel level;
  for (const TPropertyInfo& entry : adapter.PropList(fromPacket)) {
    Variant v = packet->GetPropValue(entry.MappedName);
    const PropertyDef* d = entry.Obj;
    // A missing property with a declared default stores that default. A value within int32 becomes
    // an int32 Variant and a larger one an int64 Variant, so a default of 12009 arrives as int32
    // 12009.
    if (v.IsEmpty() && d && d->default_value != kNoDefault) {
      if (d->default_value >= INT32_MIN && d->default_value <= INT32_MAX)
        v = Variant(static_cast<int32_t>(d->default_value));
      else
        v = Variant(d->default_value);
    }
    // Still empty means absent with no default, so the property keeps its current value.
    if (v.IsEmpty()) continue;
    try {
      adapter.SetEntry(entry, v);
    } catch (const EPacketConversionsException&) {
      throw;
    } catch (const std::exception& e) {
      const std::string who = d ? d->QualifiedName() : std::string(entry.Name);
      throw EPacketConversionsException("Error setting property:" + who + ": " + e.what());
    }
  }
}

}  // namespace vt
