// Properties of packets: lookup, setting with dotted paths, entries, and
// merging one property list into another.
#include <string>

#include "common/lib/variant_utils.h"
#include "packets/packet.h"
#include "packets/packet_internal.h"
#include "platform/debug_output.h"
#include "platform/text.h"

namespace vt {

using packet_detail::ArrayOfValues;
using packet_detail::HandOut;
using packet_detail::IsDottedPath;
using packet_detail::IsWholeArrayKind;
using packet_detail::Obj;
using packet_detail::PropertyValue;
using packet_detail::SplitDots;

// ---------------------------------------------------------------------------
// TPacket: properties

IPacket* TPacket::FindProperty(std::string_view name, int* index) {
  // Scans items in order and returns the first match, so with duplicate names the earliest wins.
  // Two shapes match, both compared ignoring ASCII case: an item packet whose own type name equals
  // the name, or an untyped item packet holding exactly one item that is a packet with that type
  // name. In the second case the inner packet is returned, while index still reports the outer
  // item's position. Items that are not packets are skipped.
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
  // On no match, *index is left untouched.
  return nullptr;
}

void TPacket::DoPutProperty(std::string_view name, const Variant& value0, TPropertyFlags flags) {
  const Variant value = value0.Deref();
  // A name equal to this packet's own type name replaces the whole content. Items are cleared and,
  // unless the value is empty, refilled through PutValues. An empty name never takes this branch.
  if (!name.empty() && EqualsIgnoreAsciiCase(name, type_name_)) {
    Clear();
    if (!value.IsEmpty()) PutValues(value);
    return;
  }
  // With prRemoveEmpty, an empty value deletes the property. Without the flag, an empty value
  // reaches an existing property and clears it, but never creates a new one.
  if (flags.Contains(prRemoveEmpty) && value.IsEmpty()) {
    DelPropValue(name);
    return;
  }
  // An existing property packet is updated in place, so every holder of that packet sees the new
  // value. hold keeps a counted reference to it while it is cleared and refilled.
  if (IPacket* p = FindProperty(name)) {
    PacketPtr hold(p);
    p->Clear();
    p->PutValues(value);
    return;
  }
  // prRetainArray becomes the keep_var_array argument of the new TPropertyPacket.
  if (!value.IsEmpty()) {
    data_.push_back(
        PacketAsUnknown(new TPropertyPacket(name, value, flags.Contains(prRetainArray))));
  }
}

// Without prResolveDots, or for a name that is not a dotted path, the name is used literally, dots
// and all.
void TPacket::PutProperty(std::string_view name, const Variant& value, TPropertyFlags flags) {
  if (!flags.Contains(prResolveDots) || !IsDottedPath(name)) {
    DoPutProperty(name, value, flags);
    return;
  }
  // Example: "a.b.c" splits into a, b and c. Segments a and b are walked with GetPropertyObj, and
  // c is set on the packet found for b. Missing segments are created only when allow_create is
  // true, so a removal (empty value with prRemoveEmpty) never builds a path.
  const std::vector<std::string_view> parts = SplitDots(name);
  const bool allow_create = !(value.IsEmpty() && flags.Contains(prRemoveEmpty));
  PacketPtr cur(static_cast<IPacket*>(this));
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    cur = cur->GetPropertyObj(parts[i], allow_create);
    // A missing segment with creation disallowed ends the call with nothing changed.
    if (!cur) return;
  }
  // The last segment goes through DoPutProperty, so the type-name, removal and in-place rules
  // apply at that level. The static cast requires every packet on the path to be a TPacket.
  static_cast<TPacket*>(Obj(cur.get()))->DoPutProperty(parts.back(), value, flags);
}

// Always appends a new entry, even when the name already exists, so duplicates can arise and
// FindProperty then returns the first. Arrays are kept whole (keep_var_array is true).
void TPacket::AddProperty(std::string_view name, const Variant& value) {
  if (value.IsEmpty()) return;
  data_.push_back(PacketAsUnknown(new TPropertyPacket(name, value, true)));
}

// A typed packet becomes one item. An untyped packet has its items spliced in, flattening one
// level.
void TPacket::AppendPacket(const PacketPtr& value) {
  if (!value) return;
  if (value->IsTyped()) {
    data_.push_back(PacketAsUnknown(value.get()));
    return;
  }
  const TVariantArray copy = Obj(value.get())->Items();
  data_.insert(data_.end(), copy.begin(), copy.end());
}

// Turns a typed packet into an untyped list holding one property named after the old type.
// Example: type "x" with the single item 5 becomes one property x = 5. With no items, only the
// type name is dropped. With several items, conversion happens only when force is set, packing
// them into one array value. Otherwise the packet stays typed.
void TPacket::MakeUntyped(bool force) {
  if (type_name_.empty()) return;
  // The name is copied before SetTypeName clears type_name_.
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

// Indexes outside 0..size-1 throw ArgumentOutOfRange. When the new value has the same non-Unknown
// type as the stored one and compares equal, the store is skipped. A comparison that throws just
// lets the store proceed. Packet and Unknown values are always stored.
void TPacket::SetVar(int index, const Variant& value0) {
  if (index < 0 || index >= static_cast<int>(data_.size())) throw ArgumentOutOfRange();
  const Variant& value = value0.Deref();
  const Variant& cur = data_[index];
  const bool packet_value = value.Type() == kVarUnknown || value.Type() == kVarPacket;
  if (!packet_value && cur.Type() == value.Type() && cur.Type() != kVarUnknown) {
    try {
      if (CompareVariants(cur, value) == kVarEqual) return;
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

// Asking for the packet's own (non-empty) type name returns its content: one item through HandOut,
// none as empty, several as one array of all items. Otherwise the property FindProperty finds is
// read through PropertyValue. On a miss, value is set to def and false is returned.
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

// Dotted lookup never creates segments. A first segment equal to the packet's own type name is
// skipped. Example: for type "cfg", "cfg.a.b" and "a.b" read the same property, and "cfg.a" reads
// a directly from this packet.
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
  // An empty result always becomes def. A Null result becomes def only when the caller gave a
  // non-empty default.
  if (r.IsEmpty() || (r.IsNull() && !def.IsEmpty())) return def;
  return r;
}

// Because DoPutProperty checks the type name first, removing a name equal to the last packet's
// type name clears its content but keeps the type name.
void TPacket::RemoveProperty(std::string_view dotted_name) {
  PutProperty(dotted_name, Variant(), {prResolveDots, prRemoveEmpty});
}

// May return the inner packet of a one-item wrapper, as FindProperty does. With allow_create, a
// missing name gets a new empty TPropertyPacket appended and returned. Otherwise the result is
// null.
PacketPtr TPacket::GetPropertyObj(std::string_view name, bool allow_create) {
  if (IPacket* p = FindProperty(name)) return PacketPtr(p);
  if (!allow_create) return nullptr;
  IPacket* p = new TPropertyPacket(name);
  data_.push_back(PacketAsUnknown(p));
  return PacketPtr(p);
}

Variant TPacket::GetPropValueByIndex(int index) { return GetPropertyEntryByIndex(index).Value; }

// A typed packet with exactly one item reports its type name for every index, even an out-of-range
// one. Otherwise an out-of-range index or a non-packet item yields an empty string.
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

// The range check comes first, so unlike GetPropName the type-name case is reached only for index
// 0.
TPacketPropertyEntry TPacket::GetPropertyEntryByIndex(int index) {
  if (index < 0 || index >= static_cast<int>(data_.size())) return {std::string(), Variant()};
  if (!type_name_.empty() && data_.size() == 1) return {type_name_.str(), HandOut(data_[0])};
  return EntryForValue(data_[index]);
}

// The own type name is deleted only when there is exactly one item, and then both content and type
// name go. Otherwise only the first direct item packet with that type name is erased. Later
// duplicates and the one-item-wrapper shape that FindProperty matches are left in place.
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
  // For a wrapper match, the inner packet is renamed. A missing name does nothing.
  if (IPacket* p = FindProperty(name)) Obj(p)->SetTypeName(new_name);
}

// Add and AddV both return this packet so calls chain. Add takes the name literally, while AddV
// resolves dots and creates missing segments.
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
  // An empty value leaves the packet unchanged. Packet values, and Unknown values holding a
  // packet, go to the packet overload. Any other kind throws.
  const Variant& value = value0.Deref();
  if (value.IsEmpty()) return PacketPtr(static_cast<IPacket*>(this));
  if (value.Type() == kVarPacket || (value.Type() == kVarUnknown && PacketOfValue(value))) {
    return Apply(PacketPtr(PacketOfValue(value)), flags);
  }
  throw Exception("Error: only packet variants can be applied");
}

// When the name exists (including as the own type name, via GetProperty) and afDeep is set, two
// property-list packets are merged recursively with the same flags, then stored back. Otherwise an
// existing entry is replaced only under afOverwrite. New names are appended, cloned under afCopy,
// with empty values dropped.
void TPacket::MergeEntry(const std::string& name, const Variant& v, TApplyFlags flags) {
  Variant existing;
  if (GetProperty(name, Variant(), existing)) {
    if (flags.Contains(afDeep) && VarIsPacket(existing) && VarIsPacket(v)) {
      PacketPtr ep = VarToPacket(existing);
      PacketPtr vp = VarToPacket(v);
      if (ep && vp && ep->IsPropertyList() && vp->IsPropertyList()) {
        // Forcing the untyped form turns a typed packet into properties first, so Apply merges
        // entries into it.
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

// A typed argument is wrapped as the single item of a fresh untyped packet, so it merges as one
// property named by its type. A packet that is not a property list only triggers a debug message
// and is still merged entry by entry.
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

// Overwrite is added to whatever flags the caller gave.
PacketPtr TPacket::Merge(const PacketPtr& value, TApplyFlags flags) {
  return Apply(value, flags + afOverwrite);
}

// Example: Records({"id", "a.b"})({1, 2}) appends a record packet with id = 1 and a containing b =
// 2. A second call with ({3}) stores a.b as Null. Values beyond the columns are ignored.
TPacketRecordAdder TPacket::Records(const std::vector<std::string>& columns) {
  return TPacketRecordAdder(PacketPtr(static_cast<IPacket*>(this)), columns);
}

TPacketRecordAdder TPacketRecordAdder::operator()(const TVariantArray& values) const {
  PacketPtr rec(new TPacket());
  for (size_t i = 0; i < columns_.size(); ++i) {
    rec->PutProperty(columns_[i], i < values.size() ? values[i] : Variant::Null(), {prResolveDots});
  }
  // The record goes straight into the target's raw items, not through AppendPacket. Returning a
  // copy of the adder lets further rows be chained.
  target_->RawData().push_back(PacketAsUnknown(rec.get()));
  return *this;
}

// ---------------------------------------------------------------------------
// TPropertyPacket

TPropertyPacket::TPropertyPacket(std::string_view name, const Variant& prop_value,
                                 bool keep_var_array)
    : TPacket(name) {
  const Variant& v = prop_value.Deref();
  // Kinds that IsWholeArrayKind accepts for keep_var_array are stored as a single item. Anything
  // else is spread by PutValues.
  if (IsWholeArrayKind(v.Type(), keep_var_array)) {
    data_.push_back(v);
    return;
  }
  PutValues(v);
}

}  // namespace vt
