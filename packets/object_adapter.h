// Copying the registered properties of an object (object_registry.h) into a
// packet and back.
//
// TRttiObjPropertyAdapter copies plain values by name. The view adapter
// adds named views, mapped names, exclusion, omission of empty or default
// values, nested objects, the three object-list kinds and indexed lists; the
// selective adapter copies only the properties a selector names, under the
// names it gives.
//
// PacketToObject reads packets that may come from a peer. A property it
// cannot store (a value of the wrong kind, a list longer than the
// property's MaxItems, nesting deeper than kMaxPacketNesting, a list
// without adder, an object that is missing) ends the conversion with
// EPacketConversionsException naming "Class.Property". What the object
// holds then: the properties before it, in registration order, are stored;
// the failing one and those after it are as they were, except a nested
// object, which is in the same state by the same rule one level down. A
// list gets all of the packet's items or none: items are made and filled
// aside and appended only when all of them converted.
//
// Thread safety: an adapter lives for one conversion on one thread; the
// object and the packet must not be used by other threads meanwhile.
#ifndef VT_PACKETS_OBJECT_ADAPTER_H_
#define VT_PACKETS_OBJECT_ADAPTER_H_

#include <string>
#include <string_view>
#include <vector>

#include "packets/object_registry.h"
#include "packets/packet.h"

namespace vt {

// One property as an adapter lists it: the object's name and the packet's.
// The names point into the class's table, which lives as long as the program.
struct TPropertyInfo {
  std::string_view Name;
  std::string_view MappedName;
  const PropertyDef* Obj = nullptr;
};

class IPacketPropertyAdapter {
 public:
  virtual ~IPacketPropertyAdapter() = default;
  virtual std::vector<TPropertyInfo> GetPropList(TIPacketPropertyAccessType access) = 0;
  // The entries of GetPropList, which ObjectToPacket and PacketToObject go
  // through; valid until the next call on this adapter.
  virtual const std::vector<TPropertyInfo>& PropList(TIPacketPropertyAccessType access) = 0;
  // Empty unless the property exists and is included for toPacket.
  virtual Variant GetProp(std::string_view name) = 0;
  virtual void SetProp(std::string_view name, const Variant& value) = 0;
  // The same for an entry of GetPropList, without the look-up by name.
  virtual Variant GetEntry(const TPropertyInfo& entry) = 0;
  virtual void SetEntry(const TPropertyInfo& entry, const Variant& value) = 0;
};

// Plain values by name: nested objects and lists are errors here.
class TRttiObjPropertyAdapter : public IPacketPropertyAdapter {
 public:
  TRttiObjPropertyAdapter(void* instance, const ClassInfo& info, MemberVisibility visibility)
      : obj_(instance), typ_(&info), visibility_(visibility) {}
  template <PacketRegistered C>
  explicit TRttiObjPropertyAdapter(C& instance, MemberVisibility visibility = kPublic)
      : TRttiObjPropertyAdapter(&instance, ClassInfoOf<C>(), visibility) {}

  std::vector<TPropertyInfo> GetPropList(TIPacketPropertyAccessType access) override;
  const std::vector<TPropertyInfo>& PropList(TIPacketPropertyAccessType access) override;
  Variant GetProp(std::string_view name) override;
  void SetProp(std::string_view name, const Variant& value) override;
  Variant GetEntry(const TPropertyInfo& entry) override;
  void SetEntry(const TPropertyInfo& entry, const Variant& value) override;

  std::string GetMappedName(const PropertyDef& prop, TIPacketPropertyAccessType access) {
    return std::string(MappedName(prop, access));
  }
  const ClassInfo& Info() const { return *typ_; }
  void* Instance() const { return obj_; }

 protected:
  // The name the property has in packets. The view points into the class's
  // table or the adapter's selector.
  virtual std::string_view MappedName(const PropertyDef& prop, TIPacketPropertyAccessType access);
  // A nested object or list as a value; here always "Invalid READ property
  // type - %s:%s".
  virtual Variant ReadObjectProperty(const PropertyDef& prop);
  virtual bool IsPropertyIncluded(const PropertyDef& prop, TIPacketPropertyAccessType access);
  virtual void WriteProperty(const PropertyDef& prop, const Variant& value);
  virtual bool IsValueSkipped(const PropertyDef& prop, const Variant& value);
  // Values of properties other than plain values and objects (indexed lists).
  virtual Variant ReadOtherProperty(const PropertyDef& prop);

  Variant ReadProperty(const PropertyDef& prop);

  void* obj_;
  const ClassInfo* typ_;
  MemberVisibility visibility_;
  std::vector<TPropertyInfo> list_;  // PropList's answer when not shared
};

// Views, mapped names, exclusion, omission, nested objects and lists.
class TIPacketViewObjPropertyAdapter : public TRttiObjPropertyAdapter {
 public:
  TIPacketViewObjPropertyAdapter(void* instance, const ClassInfo& info, std::string view_name);
  template <PacketRegistered C>
  TIPacketViewObjPropertyAdapter(C& instance, std::string view_name)
      : TIPacketViewObjPropertyAdapter(&instance, ClassInfoOf<C>(), std::move(view_name)) {}

  std::vector<TPropertyInfo> GetPropList(TIPacketPropertyAccessType access) override;
  // The list of a class under a view is the same for every object: one
  // copy per thread serves every adapter (items of a list above all).
  const std::vector<TPropertyInfo>& PropList(TIPacketPropertyAccessType access) override;
  // An indexed property by name follows the list rules once GetPropList has
  // listed one; before that, the plain rules.
  Variant GetProp(std::string_view name) override;
  void SetProp(std::string_view name, const Variant& value) override;
  bool HasIndexedProperty() const { return has_indexed_property_; }

 protected:
  std::string_view MappedName(const PropertyDef& prop, TIPacketPropertyAccessType access) override;
  Variant ReadObjectProperty(const PropertyDef& prop) override;
  bool IsPropertyIncluded(const PropertyDef& prop, TIPacketPropertyAccessType access) override;
  void WriteProperty(const PropertyDef& prop, const Variant& value) override;
  bool IsValueSkipped(const PropertyDef& prop, const Variant& value) override;
  Variant ReadOtherProperty(const PropertyDef& prop) override;

  bool PassesViewTest(const PropertyDef& prop, TIPacketPropertyAccessType access) const;
  virtual const TPropertyNameArray& SelectorFor(const PropertyDef& prop) const {
    return prop.selector;
  }

  std::string view_name_;
  bool has_indexed_property_ = false;
  MemberVisibility attr_needed_visibility_ = kPublished;
  bool shares_lists_ = true;  // false where the list depends on more than class and view

 private:
  void WriteList(const PropertyDef& prop, void* list, const Variant& value);
  void WriteIndexedList(const PropertyDef& prop, const Variant& value);
};

// Only the properties its selector names, under the names it gives.
class TIPacketViewSelectivePropAdapter : public TIPacketViewObjPropertyAdapter {
 public:
  TIPacketViewSelectivePropAdapter(void* instance, const ClassInfo& info,
                                   TPropertyNameArray selector);

 protected:
  std::string_view MappedName(const PropertyDef& prop, TIPacketPropertyAccessType access) override;
  bool IsPropertyIncluded(const PropertyDef& prop, TIPacketPropertyAccessType access) override;

 private:
  const TPropertyNamesRec* Selected(const PropertyDef& prop) const;
  TPropertyNameArray property_selector_;
};

// A new packet named `name` with the adapter's properties for toPacket.
PacketPtr ObjectToPacket(std::string_view name, IPacketPropertyAdapter& adapter);
// Stores the packet's properties through the adapter (see the header
// comment for what a failure leaves).
void PacketToObject(IPacket* packet, IPacketPropertyAdapter& adapter);
inline void PacketToObject(const PacketPtr& packet, IPacketPropertyAdapter& adapter) {
  PacketToObject(packet.get(), adapter);
}

// The same over a TRttiObjPropertyAdapter of the given visibility.
template <PacketRegistered C>
PacketPtr ObjectToPacket(const C& obj, std::string_view name = {},
                         MemberVisibility visibility = kPublic) {
  TRttiObjPropertyAdapter adapter(const_cast<void*>(static_cast<const void*>(&obj)),
                                  ClassInfoOf<C>(), visibility);
  return ObjectToPacket(name, adapter);
}
template <PacketRegistered C>
void PacketToObject(const PacketPtr& packet, C& obj, MemberVisibility visibility = kPublic) {
  TRttiObjPropertyAdapter adapter(&obj, ClassInfoOf<C>(), visibility);
  PacketToObject(packet, adapter);
}

// With an empty selector a view adapter for the view, else a selective one;
// an untyped packet.
PacketPtr ObjectToPacketWithView(const void* obj, const ClassInfo& info, std::string_view view_name,
                                 const TPropertyNameArray& selector);
void PacketToObjectWithView(IPacket* packet, void* obj, const ClassInfo& info,
                            const TPropertyNameArray& selector, std::string_view view_name);
inline void PacketToObjectWithView(const PacketPtr& packet, void* obj, const ClassInfo& info,
                                   const TPropertyNameArray& selector, std::string_view view_name) {
  PacketToObjectWithView(packet.get(), obj, info, selector, view_name);
}
// An object's own "AsPacket" packet property when it has one and no
// selector applies, else ObjectToPacketWithView.
PacketPtr ItemAsPacket(const void* obj, const ClassInfo& info, std::string_view view_name,
                       const TPropertyNameArray& selector);

template <PacketRegistered C>
PacketPtr ObjectToPacketWithView(const C& obj, std::string_view view_name,
                                 const TPropertyNameArray& selector = {}) {
  return ObjectToPacketWithView(&obj, ClassInfoOf<C>(), view_name, selector);
}
template <PacketRegistered C>
void PacketToObjectWithView(const PacketPtr& packet, C& obj, const TPropertyNameArray& selector,
                            std::string_view view_name) {
  PacketToObjectWithView(packet.get(), &obj, ClassInfoOf<C>(), selector, view_name);
}

}  // namespace vt

#endif  // VT_PACKETS_OBJECT_ADAPTER_H_
