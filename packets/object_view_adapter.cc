// The view and selective adapters: views, mapped names, omission, nested
// objects, object lists and indexed lists.
#include <memory>
#include <string>

#include "packets/object_adapter.h"
#include "packets/object_adapter_internal.h"
#include "platform/text.h"
#include "platform/thread_exit.h"

namespace vt {

using object_adapter_detail::CheckNesting;

namespace {

// Errors raised through Fail reach the caller as EPacketConversionsException carrying the given
// text.
[[noreturn]] void Fail(const std::string& text) { throw EPacketConversionsException(text); }

// Wraps the text in double quotes for error messages; quotes inside the text are left as they are.
std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// An object made by a class's create, freed by its destroy until handed on.
class MadeObject {
 public:
  // create runs at once, so callers first pass the class through Constructible, which fails when
  // there is no create.
  explicit MadeObject(const ClassInfo& info) : info_(&info), obj_(info.create()) {}
  // Destroys the object only while it is still held, so an exception thrown while a batch of items
  // is being filled frees every item made so far.
  ~MadeObject() {
    if (obj_) info_->destroy(obj_);
  }
  // Moving nulls the source, so a moved-from holder destroys nothing and no object is freed twice.
  MadeObject(MadeObject&& o) noexcept : info_(o.info_), obj_(o.obj_) { o.obj_ = nullptr; }
  MadeObject(const MadeObject&) = delete;
  MadeObject& operator=(const MadeObject&) = delete;
  MadeObject& operator=(MadeObject&&) = delete;
  void* get() const { return obj_; }
  // Hands ownership to the caller; from then on the destructor does nothing.
  void* release() {
    void* p = obj_;
    obj_ = nullptr;
    return p;
  }

 private:
  const ClassInfo* info_;
  void* obj_;
};

// Returns its argument, so the check can sit inside an initializer.
const ClassInfo& Constructible(const ClassInfo& info) {
  if (!info.create) Fail(info.name + " must have default constructor Create");
  return info;
}

// A count equal to max_items passes; with max_items 10, 11 items fail with "11 items exceed the
// limit of 10".
void CheckCount(const PropertyDef& prop, size_t n) {
  if (n > prop.max_items)
    Fail(prop.QualifiedName() + ": " + std::to_string(n) + " items exceed the limit of " +
         std::to_string(prop.max_items));
}

[[noreturn]] void FailNotPacket(const PropertyDef& prop) {
  Fail("Error setting property:" + prop.QualifiedName() + ": a packet is needed");
}

// Property lists of the view adapter, per thread. Entries stay where they
// are (adapters further up the stack hold references to them) and are never
// dropped; view names come from code, so there are few.
struct SharedList {
  // The fields info, access and view together are the key of a cached list.
  const ClassInfo* info;
  TIPacketPropertyAccessType access;
  std::string view;
  // Records whether the list held an indexed list property, so a cache hit can set
  // has_indexed_property_ as building the list would have.
  bool has_indexed;
  std::vector<TPropertyInfo> list;
};
// Once this many lists are cached, further lists are built per adapter by the base class and not
// cached.
constexpr size_t kMaxSharedLists = 256;
using SharedLists = std::vector<std::unique_ptr<SharedList>>;
// A plain pointer, freed at the end of the thread: thread_local objects with
// destructors do not survive the Windows toolchain (platform/thread_exit.h).
constinit thread_local SharedLists* t_shared_lists = nullptr;

// Made on first use in each thread. The deleter is registered while the unique_ptr still owns the
// lists, so the lists are freed even if registration throws.
SharedLists& ThreadSharedLists() {
  if (!t_shared_lists) {
    auto lists = std::make_unique<SharedLists>();
    AtThreadExit([](void* p) { delete static_cast<SharedLists*>(p); }, lists.get());
    t_shared_lists = lists.release();
  }
  return *t_shared_lists;
}

// Copies each element out through Get, for code that needs contiguous Variants whatever the
// array's element type.
TVariantArray ElementsOfArray(const VarArray* a) {
  TVariantArray out;
  out.reserve(a->Count());
  for (size_t i = 0; i < a->Count(); ++i) out.push_back(a->Get(i));
  return out;
}

// Strings count as empty when both their wide and ANSI views are empty, packets when Empty() says
// so, and arrays when they have no elements; numbers and booleans never count as empty.
bool IsEmptyValue(const Variant& value) {
  const Variant& v = value.Deref();
  if (v.IsString()) return v.WideView().empty() && v.AnsiView().empty();
  if (IPacket* p = PacketOfValue(v)) return p->Empty();
  if (const VarArray* a = v.Array()) return a->Count() == 0;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// TIPacketViewObjPropertyAdapter

TIPacketViewObjPropertyAdapter::TIPacketViewObjPropertyAdapter(void* instance,
                                                               const ClassInfo& info,
                                                               std::string view_name)
    : TRttiObjPropertyAdapter(instance, info, kPublic), view_name_(std::move(view_name)) {}

// The first view attribute that maps names, allows this access and names this view (ASCII case
// ignored) gives the name; an empty mapped name is an error; with no such attribute the property
// keeps its own name.
std::string_view TIPacketViewObjPropertyAdapter::MappedName(const PropertyDef& prop,
                                                            TIPacketPropertyAccessType access) {
  for (const PacketViewAttr& a : prop.views) {
    if (!a.map_name || !a.access.Contains(access) ||
        !EqualsIgnoreAsciiCase(a.view_name, view_name_))
      continue;
    if (a.mapped_name.empty())
      Fail("Mapped name missing for IPacketMapNameAttribute for property " +
           Quoted(prop.QualifiedName()));
    return a.mapped_name;
  }
  return prop.name;
}

// With no view, a property visible enough is kept unless excluded. With a view, only an attribute
// for that view and access counts, whatever the exclude flag. With no view and low visibility, any
// view attribute, a list attribute or an item class is enough.
bool TIPacketViewObjPropertyAdapter::PassesViewTest(const PropertyDef& prop,
                                                    TIPacketPropertyAccessType access) const {
  const bool low = prop.visibility < attr_needed_visibility_;
  if (view_name_.empty() && !low) return !prop.exclude;
  if (!view_name_.empty()) {
    for (const PacketViewAttr& a : prop.views)
      if (a.access.Contains(access) && EqualsIgnoreAsciiCase(a.view_name, view_name_)) return true;
    return false;
  }
  return !prop.views.empty() || prop.has_list_attr || prop.item_class != nullptr;
}

// Indexed lists skip the visibility check and need a list attribute, and reading to a packet also
// needs a read accessor.
bool TIPacketViewObjPropertyAdapter::IsPropertyIncluded(const PropertyDef& prop,
                                                        TIPacketPropertyAccessType access) {
  if (prop.kind == PropKind::kIndexedList) {
    if (!prop.has_list_attr) return false;
    if (access == toPacket && !prop.readable) return false;
    return PassesViewTest(prop, access);
  }
  if (prop.visibility < visibility_) return false;
  // An object is filled in place: reading it is what writing needs.
  const bool usable = (access == toPacket || prop.IsClassTyped()) ? prop.readable : prop.writable;
  return usable && PassesViewTest(prop, access);
}

// Two passes put every indexed list after all other properties, each group in declaration order.
// Setting has_indexed_property_ here is what lets GetProp and SetProp route indexed lists.
std::vector<TPropertyInfo> TIPacketViewObjPropertyAdapter::GetPropList(
    TIPacketPropertyAccessType access) {
  std::vector<TPropertyInfo> out;
  out.reserve(typ_->props.size());
  for (const PropertyDef& d : typ_->props)
    if (d.kind != PropKind::kIndexedList && IsPropertyIncluded(d, access))
      out.push_back({d.name, MappedName(d, access), &d});
  for (const PropertyDef& d : typ_->props) {
    if (d.kind == PropKind::kIndexedList && IsPropertyIncluded(d, access)) {
      out.push_back({d.name, MappedName(d, access), &d});
      has_indexed_property_ = true;
    }
  }
  return out;
}

// The shared cache is consulted only while shares_lists_ is set; the selective adapter clears it
// because its lists depend on a selector that is not part of the key.
const std::vector<TPropertyInfo>& TIPacketViewObjPropertyAdapter::PropList(
    TIPacketPropertyAccessType access) {
  if (!shares_lists_) return TRttiObjPropertyAdapter::PropList(access);
  SharedLists& shared = ThreadSharedLists();
  for (const auto& e : shared) {
    if (e->info == typ_ && e->access == access && e->view == view_name_) {
      // A cache hit can only raise the flag, never clear one set by an earlier list.
      has_indexed_property_ = has_indexed_property_ || e->has_indexed;
      return e->list;
    }
  }
  if (shared.size() >= kMaxSharedLists) return TRttiObjPropertyAdapter::PropList(access);
  auto e = std::make_unique<SharedList>();
  e->info = typ_;
  e->access = access;
  e->view = view_name_;
  // The flag is cleared while the list is built, so the entry records only this list's indexed
  // property, then merged back with the earlier value.
  const bool had_indexed = has_indexed_property_;
  has_indexed_property_ = false;
  e->list = GetPropList(access);
  e->has_indexed = has_indexed_property_;
  has_indexed_property_ = had_indexed || e->has_indexed;
  shared.push_back(std::move(e));
  // The reference stays valid as the cache grows, because each list lives in its own heap entry
  // that is never moved or dropped.
  return shared.back()->list;
}

// An indexed list is read here only after a list built on this adapter held one; any other name
// goes to the base class.
Variant TIPacketViewObjPropertyAdapter::GetProp(std::string_view name) {
  const PropertyDef* d = typ_->Find(name);
  if (d && d->kind == PropKind::kIndexedList && has_indexed_property_) return ReadProperty(*d);
  return TRttiObjPropertyAdapter::GetProp(name);
}

// Same routing as GetProp, for writing.
void TIPacketViewObjPropertyAdapter::SetProp(std::string_view name, const Variant& value) {
  const PropertyDef* d = typ_->Find(name);
  if (d && d->kind == PropKind::kIndexedList && has_indexed_property_)
    return WriteIndexedList(*d, value);
  TRttiObjPropertyAdapter::SetProp(name, value);
}

// omit_if_empty takes precedence over any declared default, and a declared default is compared
// only for integer, enum and boolean properties.
bool TIPacketViewObjPropertyAdapter::IsValueSkipped(const PropertyDef& prop, const Variant& value) {
  if (prop.omit_if_empty) return IsEmptyValue(value);
  if (prop.default_value == kNoDefault) return false;
  if (prop.value_kind != ValueKind::kInteger && prop.value_kind != ValueKind::kEnum &&
      prop.value_kind != ValueKind::kBoolean)
    return false;
  const Variant& v = value.Deref();
  // A boolean is compared with the default's truth: with default 1, true is skipped and false is
  // written.
  if (v.Type() == kVarBoolean) return v.RawBool() == (prop.default_value != 0);
  if (!v.IsNumeric()) return false;
  return v.ToInt64() == prop.default_value;
}

// A null object becomes an empty packet, not a null value, and is not checked for nesting.
Variant TIPacketViewObjPropertyAdapter::ReadObjectProperty(const PropertyDef& prop) {
  const void* o = prop.object(obj_);
  if (!o) return PacketAsValue(NewPacket().get());
  CheckNesting(prop);
  const TPropertyNameArray& selector = SelectorFor(prop);
  // An object list becomes a packet holding one packet per item; ItemAsPacket lets an item class
  // with its own packet form use it when there is no selector.
  if (prop.kind == PropKind::kObjectList) {
    const ObjListOps& ops = *prop.list;
    const ClassInfo& item_info = ops.item_class();
    PacketPtr list = NewPacket();
    list->RawData().reserve(ops.count(o));
    ops.for_each(o, [&](const void* item) {
      PacketPtr p = ItemAsPacket(item, item_info, view_name_, selector);
      list->PutVar(PacketAsValue(p.get()));
    });
    return PacketAsValue(list.get());
  }
  PacketPtr p = ObjectToPacketWithView(o, prop.object_class(), view_name_, selector);
  return PacketAsValue(p.get());
}

// Indexed lists take their own path and non-class properties go to the base class; what is left
// fills an existing object in place.
void TIPacketViewObjPropertyAdapter::WriteProperty(const PropertyDef& prop, const Variant& value) {
  if (prop.kind == PropKind::kIndexedList) return WriteIndexedList(prop, value);
  if (!prop.IsClassTyped()) return TRttiObjPropertyAdapter::WriteProperty(prop, value);
  void* target = prop.object(obj_);
  // A null target raises a plain Exception, not the conversion exception that Fail raises.
  if (!target) throw Exception("Invalid WRITE property type - " + prop.name + ":" + prop.type_name);
  const Variant& v = value.Deref();
  if (v.IsArray()) {
    CheckNesting(prop);
    if (prop.kind == PropKind::kObjectList) return WriteList(prop, target, v);
    // An array is an untyped packet of its elements.
    PacketPtr packet = NewPacketOnArray({}, ElementsOfArray(v.Array()));
    return PacketToObjectWithView(packet.get(), target, prop.object_class(), SelectorFor(prop),
                                  view_name_);
  }
  PacketPtr packet = VarToPacket(v);
  if (!packet) {
    // A null value leaves the object untouched and skips the nesting check.
    if (v.IsNull()) return;  // a null object: nothing to fill
    FailNotPacket(prop);
  }
  CheckNesting(prop);
  // The list gets the original value, not the converted packet, so it can tell a single item from
  // a list of items itself.
  if (prop.kind == PropKind::kObjectList) return WriteList(prop, target, v);
  PacketToObjectWithView(packet.get(), target, prop.object_class(), SelectorFor(prop), view_name_);
}

void TIPacketViewObjPropertyAdapter::WriteList(const PropertyDef& prop, void* list,
                                               const Variant& value) {
  const ObjListOps& ops = *prop.list;
  // With kind 1 and an item class of its own, items are made from the property's class and upcast
  // as they are appended.
  const bool own_item_class = ops.kind == 1 && prop.item_class;
  const ClassInfo& info = Constructible(own_item_class ? prop.item_class() : ops.item_class());
  if (!ops.owns_items(list)) Fail(prop.QualifiedName() + ": the list does not own its items");
  // The item packets, held by `value` (or by `keep` where a value had to be
  // turned into one) for as long as they are read.
  std::vector<IPacket*> items;
  std::vector<PacketPtr> keep;
  // The count is checked before any conversion. Values that are not packets are converted and kept
  // alive in keep, and one that does not convert fails the write.
  auto take_all = [&](const Variant* values, size_t n) {
    CheckCount(prop, n);
    items.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      IPacket* p = PacketOfValue(values[i]);
      if (!p) {
        keep.push_back(VarToPacket(values[i]));
        p = keep.back().get();
        if (!p) FailNotPacket(prop);
      }
      items.push_back(p);
    }
  };
  if (const VarArray* a = value.Array()) {
    // Only an array of Variants with at least one element is inspected for a typed packet.
    const Variant* first = a->ElemType() == kVarVariant && a->Count() ? a->Items() : nullptr;
    IPacket* p0 = first ? PacketOfValue(first[0]) : nullptr;
    // An array of typed packets may be one item's property list.
    if (p0 && p0->IsTyped()) {
      keep.push_back(VarToPacket(value));
      if (keep.back()->IsPropertyList()) items.push_back(keep.back().get());
    }
    if (items.empty()) {
      if (a->ElemType() == kVarVariant) {
        take_all(a->Items(), a->Count());
      } else {
        TVariantArray elements = ElementsOfArray(a);
        take_all(elements.data(), elements.size());
      }
    }
  } else {
    PacketPtr packet = VarToPacket(value);
    // One value standing alone is one item, even an empty one: the packet
    // form of a one-item list is that item's packet.
    if (packet->IsPropertyList() || packet->Empty()) {
      items.push_back(packet.get());
    } else {
      // A packet that is neither a property list nor empty is a list: each of its items becomes
      // one list item.
      const TVariantArray& values = PacketObject(packet.get())->Items();
      take_all(values.data(), values.size());
    }
    keep.push_back(std::move(packet));
  }
  // Checked again because the single-item paths bypass take_all.
  CheckCount(prop, items.size());
  // All items are made and filled before the first joins the list.
  std::vector<MadeObject> made;
  made.reserve(items.size());
  const TPropertyNameArray& selector = SelectorFor(prop);
  for (IPacket* p : items) {
    made.emplace_back(info);
    PacketToObjectWithView(p, made.back().get(), info, selector, view_name_);
  }
  // Each item passes from its holder to the list as it is appended.
  ops.reserve(list, made.size());
  for (MadeObject& m : made) {
    void* item = m.release();
    ops.append(list, own_item_class ? prop.item_upcast(item) : item);
  }
}

// Reads an indexed property by asking a readable integer count property how many items there are,
// then reading each index in turn.
Variant TIPacketViewObjPropertyAdapter::ReadOtherProperty(const PropertyDef& prop) {
  const std::string who = Quoted(prop.QualifiedName());
  if (!prop.has_list_attr)
    Fail("[IPacketListAttribute] attribute missing for indexed property " + who);
  const PropertyDef* count = typ_->Find(prop.count_prop);
  int n = -1;
  if (count && count->kind == PropKind::kValue && count->value_kind == ValueKind::kInteger &&
      count->readable) {
    try {
      // A read that throws is treated as a missing count, so it fails with the same message as a
      // negative one.
      n = count->read(obj_).ToInt32();
    } catch (const std::exception&) {
      n = -1;
    }
  }
  if (n < 0)
    Fail("Missing or invalid item count property " + Quoted(prop.count_prop) +
         " for indexed property " + who);
  TVariantArray items;
  items.reserve(static_cast<size_t>(n));
  if (prop.object_item) {
    CheckNesting(prop);
    const ClassInfo& info = prop.object_class();
    // A null item at an index becomes an empty packet, keeping every index in place.
    for (int i = 0; i < n; ++i) {
      const void* item = prop.object_item(obj_, i);
      PacketPtr p =
          item ? ObjectToPacketWithView(item, info, view_name_, SelectorFor(prop)) : NewPacket();
      items.push_back(PacketAsValue(p.get()));
    }
  } else {
    for (int i = 0; i < n; ++i) items.push_back(prop.read_item(obj_, i));
  }
  return PacketAsValue(NewPacketOfVars({}, items, true).get());
}

// Writes an indexed property through its adder, either with all values at once or with one made
// object per packet.
void TIPacketViewObjPropertyAdapter::WriteIndexedList(const PropertyDef& prop,
                                                      const Variant& value) {
  const std::string who = Quoted(prop.QualifiedName());
  if (!prop.has_list_attr)
    Fail("[IPacketListAttribute] attribute missing for indexed property " + who);
  if (!prop.add_values && !prop.add_object)
    Fail("Invalid or missing list adder method " + Quoted(prop.adder_name) +
         " for indexed property " + who);
  const Variant& v = value.Deref();
  std::vector<Variant> elements;
  if (const VarArray* a = v.Array()) {
    CheckCount(prop, a->Count());
    elements.reserve(a->Count());
    for (size_t i = 0; i < a->Count(); ++i) elements.push_back(a->Get(i));
  } else if (IPacket* p = PacketOfValue(v); p && !(prop.add_object && p->IsPropertyList())) {
    CheckCount(prop, static_cast<size_t>(p->GetCount()));
    for (int i = 0; i < p->GetCount(); ++i) elements.push_back(p->GetVar(i));
  } else {
    // A lone object item is a property list, not a list of its properties.
    elements.push_back(v);
  }
  // Checked again because the lone-element path bypasses the earlier checks.
  CheckCount(prop, elements.size());
  if (prop.add_values) return prop.add_values(obj_, elements);
  CheckNesting(prop);
  const ClassInfo& info = Constructible(prop.object_class());
  std::vector<MadeObject> made;
  made.reserve(elements.size());
  for (const Variant& e : elements) {
    PacketPtr p;
    // Elements that are not packets are dropped without error, so fewer objects than elements may
    // be added.
    if (!TryVarAsPacket(e, p)) continue;  // only packets make items
    made.emplace_back(info);
    PacketToObjectWithView(p, made.back().get(), info, SelectorFor(prop), view_name_);
  }
  // Objects are handed to the adder only once all of them have been made and filled.
  for (MadeObject& m : made) prop.add_object(obj_, m.release());
}

// ---------------------------------------------------------------------------
// TIPacketViewSelectivePropAdapter

TIPacketViewSelectivePropAdapter::TIPacketViewSelectivePropAdapter(void* instance,
                                                                   const ClassInfo& info,
                                                                   TPropertyNameArray selector)
    : TIPacketViewObjPropertyAdapter(instance, info, std::string()),
      property_selector_(std::move(selector)) {
  // Every property below public visibility must carry an attribute to be kept, and lists are not
  // shared because they depend on the selector.
  attr_needed_visibility_ = kPublic;
  shares_lists_ = false;
}

// Exact, case-sensitive name match; the first matching record wins.
const TPropertyNamesRec* TIPacketViewSelectivePropAdapter::Selected(const PropertyDef& prop) const {
  for (const TPropertyNamesRec& r : property_selector_)
    if (r.PropName == prop.name) return &r;
  return nullptr;
}

// An unselected property gets an empty name.
std::string_view TIPacketViewSelectivePropAdapter::MappedName(const PropertyDef& prop,
                                                              TIPacketPropertyAccessType) {
  const TPropertyNamesRec* r = Selected(prop);
  if (!r) return {};
  // A selection without a new name keeps the property's own.
  return r->PropMappedName.empty() ? std::string_view(prop.name)
                                   : std::string_view(r->PropMappedName);
}

// Selection narrows the view rules and never adds a property they reject.
bool TIPacketViewSelectivePropAdapter::IsPropertyIncluded(const PropertyDef& prop,
                                                          TIPacketPropertyAccessType access) {
  return TIPacketViewObjPropertyAdapter::IsPropertyIncluded(prop, access) && Selected(prop);
}

// ---------------------------------------------------------------------------

PacketPtr ObjectToPacketWithView(const void* obj, const ClassInfo& info, std::string_view view_name,
                                 const TPropertyNameArray& selector) {
  // The adapters take a mutable pointer, so constness is cast away here.
  void* o = const_cast<void*>(obj);
  // An empty selector uses the view adapter; otherwise the selective adapter is built with an
  // empty view, so view_name has no effect.
  if (selector.empty()) {
    TIPacketViewObjPropertyAdapter adapter(o, info, std::string(view_name));
    return ObjectToPacket({}, adapter);
  }
  TIPacketViewSelectivePropAdapter adapter(o, info, selector);
  return ObjectToPacket({}, adapter);
}

// Same choice of adapter as ObjectToPacketWithView, for the reverse direction.
void PacketToObjectWithView(IPacket* packet, void* obj, const ClassInfo& info,
                            const TPropertyNameArray& selector, std::string_view view_name) {
  if (selector.empty()) {
    TIPacketViewObjPropertyAdapter adapter(obj, info, std::string(view_name));
    return PacketToObject(packet, adapter);
  }
  TIPacketViewSelectivePropAdapter adapter(obj, info, selector);
  PacketToObject(packet, adapter);
}

PacketPtr ItemAsPacket(const void* obj, const ClassInfo& info, std::string_view view_name,
                       const TPropertyNameArray& selector) {
  // An item class's own packet form is used only without a selector; a value that does not convert
  // becomes an empty packet.
  if (selector.empty() && info.as_packet) {
    PacketPtr p = VarToPacket(info.as_packet->read(obj));
    return p ? p : NewPacket();
  }
  return ObjectToPacketWithView(obj, info, view_name, selector);
}

}  // namespace vt
