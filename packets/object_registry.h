// Property registration for the object adapters (object_adapter.h). C++ has
// no run-time list of a class's properties, so a class that wants to travel
// as a packet states them once, next to its definition, in a static member
// function:
//
//   struct Server {
//     std::string host;
//     int port = 12009;
//     std::vector<std::unique_ptr<User>> users;
//     static void DescribePacketProperties(PropertyTable<Server>& t) {
//       t.Prop("Host", &Server::host).MapName("address", "web");
//       t.Prop("Port", &Server::port).Default(12009);
//       t.Prop("Users", &Server::users).Select("Name", "login");
//     }
//   };
//
// A property is a data member or a getter (with an optional setter); its
// C++ type decides how it travels: bool, integers, enumerations, float,
// double, TDateTime, std::string (UTF-8), Variant, PacketPtr and std::vector
// of these are values; a registered class (held in place, by std::unique_ptr
// or by pointer) is a nested object; three kinds of object list are known,
// tested in this order: a vector of std::unique_ptr to a registered class
// (the owning list), a TCommonIndexList<T> (or a class derived from one) and
// any sequence container of registered objects held by value. Any other
// type is a compile-time error, as is a setter or adder whose parameter does
// not fit. Classes that do not register pay nothing: the table of a class is
// built on its first use by an adapter.
//
// Thread safety: a class's table is built once (thread-safe static
// initialisation) and only read afterwards.
#ifndef VT_PACKETS_OBJECT_REGISTRY_H_
#define VT_PACKETS_OBJECT_REGISTRY_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/lib/class_name.h"
#include "common/lib/exceptions.h"
#include "common/lib/object_index.h"
#include "common/lib/variant.h"
#include "packets/object_value_traits.h"
#include "packets/packet.h"

namespace vt {

// The exception of the object adapters; its text names the property as
// "Class.Property".
class EPacketConversionsException : public Exception {
 public:
  using Exception::Exception;
};

enum TIPacketPropertyAccessType { toPacket, fromPacket };
using PacketPropertyAccessTypes = FlagSet<TIPacketPropertyAccessType>;
inline constexpr PacketPropertyAccessTypes kBothDirections{toPacket, fromPacket};

// Visibility of a property, lowest first. Registered properties are
// published unless marked otherwise.
enum MemberVisibility { kPrivate, kProtected, kPublic, kPublished };

struct TPropertyNamesRec {
  std::string PropName;
  std::string PropMappedName;
};
using TPropertyNameArray = std::vector<TPropertyNamesRec>;

// Default of "no default declared".
inline constexpr int64_t kNoDefault = std::numeric_limits<int32_t>::min();
// Items one object list or indexed list accepts from a packet unless the
// registration says otherwise.
inline constexpr size_t kDefaultMaxListItems = 100000;

struct ClassInfo;
using ClassInfoFunc = const ClassInfo& (*)();

// How a property's value travels.
enum class PropKind : uint8_t {
  kValue,        // a plain value
  kObject,       // a nested registered object, filled in place
  kObjectList,   // a list of registered objects
  kIndexedList,  // item(i) for i < count, appended one by one through an adder
};

// View and mapped-name attributes: the property belongs to `view_name` for
// the directions in `access`, and is named `mapped_name` there when
// `map_name` is set.
struct PacketViewAttr {
  std::string view_name;
  PacketPropertyAccessTypes access = kBothDirections;
  bool map_name = false;
  std::string mapped_name;
};

// Operations on one object list type; items are addressed as void* of the
// item class.
struct ObjListOps {
  int kind = 0;  // 1: owning vector, 2: index list, 3: sequence of values
  std::string item_type_name;
  ClassInfoFunc item_class = nullptr;
  size_t (*count)(const void* list) = nullptr;
  void (*for_each)(const void* list, const std::function<void(const void*)>& fn) = nullptr;
  // Whether items added here are owned (and freed) by the list.
  bool (*owns_items)(const void* list) = nullptr;
  void (*reserve)(void* list, size_t n) = nullptr;
  // Takes over `item`, made by the item class's create (after `upcast`).
  void (*append)(void* list, void* item) = nullptr;
};

struct PropertyDef {
  std::string name;
  std::string declaring_class;
  std::string type_name;
  MemberVisibility visibility = kPublished;
  PropKind kind = PropKind::kValue;
  ValueKind value_kind = ValueKind::kOther;
  bool readable = false;
  bool writable = false;
  int64_t default_value = kNoDefault;

  // Attributes.
  std::vector<PacketViewAttr> views;  // view and mapped-name attributes, in order
  bool exclude = false;               // left out when no view is named
  bool omit_if_empty = false;
  TPropertyNameArray selector;         // selections for nested objects and items
  ClassInfoFunc item_class = nullptr;  // item class override of an owning list
  void* (*item_upcast)(void*) = nullptr;
  bool has_list_attr = false;  // indexed list: count property and adder
  std::string count_prop;
  std::string adder_name;
  size_t max_items = kDefaultMaxListItems;

  // Access. Objects are passed as void* of the declaring class.
  std::function<Variant(const void*)> read;
  std::function<void(void*, const Variant&)> write;
  std::function<void*(const void*)> object;  // nested object or list; null when absent
  ClassInfoFunc object_class = nullptr;      // class of a nested object
  const ObjListOps* list = nullptr;
  // Indexed lists: items are values (read_item/add_values, which converts
  // every value before it adds the first) or objects (object_item/add_object,
  // the adder taking over the item).
  std::function<Variant(const void*, int)> read_item;
  std::function<const void*(const void*, int)> object_item;
  std::function<void(void*, const std::vector<Variant>&)> add_values;
  std::function<void(void*, void*)> add_object;

  bool IsClassTyped() const { return kind == PropKind::kObject || kind == PropKind::kObjectList; }
  // "Class.Property", as messages name it.
  std::string QualifiedName() const { return declaring_class + "." + name; }
};

struct ClassInfo {
  std::string name;
  std::vector<PropertyDef> props;
  void* (*create)() = nullptr;  // null: no default constructor
  void (*destroy)(void*) = nullptr;
  // The readable packet property named "AsPacket" that speaks for objects of
  // this class inside lists, or null.
  const PropertyDef* as_packet = nullptr;
  // The property of this name, ignoring case, or null.
  const PropertyDef* Find(std::string_view prop_name) const;
};

template <class C>
class PropertyTable;

// A class registers by a static DescribePacketProperties(PropertyTable<C>&).
template <class C>
concept PacketRegistered = requires(PropertyTable<C>& t) {
  C::DescribePacketProperties(t);
};

template <PacketRegistered C>
const ClassInfo& ClassInfoOf();

// ---------------------------------------------------------------------------
// Object lists.

namespace object_registry_detail {

template <class T>
struct Holder {  // T held in place
  using Target = T;
  static constexpr bool kNullable = false;
  static T* Get(T& v) { return &v; }
};
template <class T, class D>
struct Holder<std::unique_ptr<T, D>> {
  using Target = T;
  static constexpr bool kNullable = true;
  static T* Get(std::unique_ptr<T, D>& v) { return v.get(); }
};
template <class T>
struct Holder<T*> {
  using Target = T;
  static constexpr bool kNullable = true;
  static T* Get(T*& v) { return v; }
};

template <class X>
X* IndexItemProbe(const TCommonIndexList<X>*);
void* IndexItemProbe(...);

// Kind 1: a sequence of std::unique_ptr to a registered class.
template <class L>
concept OwningObjectList = requires(L& l) {
  typename L::value_type;
  l.push_back(std::declval<typename L::value_type>());
  requires std::same_as<typename L::value_type,
                        std::unique_ptr<typename L::value_type::element_type>>;
  requires PacketRegistered<typename L::value_type::element_type>;
};
// Kind 2: TCommonIndexList<T> or a class derived from it.
template <class L>
concept IndexObjectList =
    !std::is_void_v<std::remove_pointer_t<decltype(IndexItemProbe(std::declval<const L*>()))>> &&
    PacketRegistered<std::remove_pointer_t<decltype(IndexItemProbe(std::declval<const L*>()))>>;
// Kind 3: any sequence container of registered objects held by value.
template <class L>
concept ValueObjectList = requires(L& l, const L& cl) {
  typename L::value_type;
  requires PacketRegistered<typename L::value_type>;
  cl.begin();
  cl.end();
  cl.size();
  l.push_back(std::declval<typename L::value_type>());
};

template <class L>
inline constexpr int kListKind = OwningObjectList<L>  ? 1
                                 : IndexObjectList<L> ? 2
                                 : ValueObjectList<L> ? 3
                                                      : 0;

template <class L>
const ObjListOps& ListOpsOf();

}  // namespace object_registry_detail

template <class T>
concept PacketObjectList = object_registry_detail::kListKind<T>
!= 0;

// ---------------------------------------------------------------------------
// Registration.

// Attributes of one property, chained after PropertyTable::Prop.
template <class C, class V>
class PropertyBuilder {
 public:
  PropertyBuilder(std::vector<PropertyDef>& props, size_t index) : props_(&props), index_(index) {}

  // Belongs to the named view for the given directions (both by default).
  PropertyBuilder& View(std::string view_name, PacketPropertyAccessTypes access = kBothDirections) {
    Def().views.push_back({std::move(view_name), access, false, {}});
    return *this;
  }
  // Belongs to the view and is named `mapped_name` in its packets.
  PropertyBuilder& MapName(std::string mapped_name, std::string view_name,
                           PacketPropertyAccessTypes access = kBothDirections) {
    Def().views.push_back({std::move(view_name), access, true, std::move(mapped_name)});
    return *this;
  }
  // Left out when no view is named.
  PropertyBuilder& Exclude() {
    Def().exclude = true;
    return *this;
  }
  // Left out of packets when empty ("", a packet without values, an array
  // without elements).
  PropertyBuilder& OmitIfEmpty() {
    Def().omit_if_empty = true;
    return *this;
  }
  // Declared default: left out of packets when equal to it, and stored when
  // the packet lacks the property.
  template <class D>
  requires(std::is_integral_v<V> || std::is_enum_v<V>) &&
      std::is_convertible_v<D, V> PropertyBuilder& Default(D value) {
    Def().default_value = static_cast<int64_t>(static_cast<V>(value));
    return *this;
  }
  // Nested object or list items: only `prop_name` (and others selected the
  // same way), named `mapped_name` in the packet.
  PropertyBuilder& Select(std::string prop_name, std::string mapped_name) {
    Def().selector.push_back({std::move(prop_name), std::move(mapped_name)});
    return *this;
  }
  // Items of an owning list are made as I (derived from its element class).
  template <PacketRegistered I>
  PropertyBuilder& ItemClass() {
    using List = typename object_registry_detail::Holder<V>::Target;
    static_assert(object_registry_detail::kListKind<List> == 1,
                  "ItemClass applies to owning object lists");
    using Elem = typename List::value_type::element_type;
    static_assert(std::is_base_of_v<Elem, I>, "the item class must derive from the element type");
    Def().item_class = &ClassInfoOf<I>;
    Def().item_upcast = [](void* p) -> void* { return static_cast<Elem*>(static_cast<I*>(p)); };
    return *this;
  }
  // Most items a packet may bring for this list.
  PropertyBuilder& MaxItems(size_t n) {
    Def().max_items = n;
    return *this;
  }
  PropertyBuilder& Visibility(MemberVisibility v) {
    Def().visibility = v;
    return *this;
  }
  PropertyBuilder& Public() { return Visibility(kPublic); }

 protected:
  PropertyDef& Def() { return (*props_)[index_]; }
  std::vector<PropertyDef>* props_;
  size_t index_;
};

// An indexed property: item(i) with an int index, exchanged as a list.
template <class C, class Item>
class IndexedBuilder : public PropertyBuilder<C, Item> {
 public:
  using PropertyBuilder<C, Item>::PropertyBuilder;

  // Count property only: the list can be read but not filled.
  IndexedBuilder& List(std::string count_prop) {
    this->Def().has_list_attr = true;
    this->Def().count_prop = std::move(count_prop);
    return *this;
  }
  // Count property and the method that appends one item. For object items
  // the adder takes std::unique_ptr<Item> (ownership) or the item by value.
  template <class P>
  IndexedBuilder& List(std::string count_prop, std::string adder_name, void (C::*adder)(P)) {
    using Arg = std::remove_cvref_t<P>;
    PropertyDef& d = this->Def();
    d.has_list_attr = true;
    d.count_prop = std::move(count_prop);
    d.adder_name = std::move(adder_name);
    if constexpr (PacketRegistered<Item>) {
      if constexpr (std::is_same_v<Arg, std::unique_ptr<Item>>) {
        d.add_object = [adder](void* o, void* item) {
          (static_cast<C*>(o)->*adder)(std::unique_ptr<Item>(static_cast<Item*>(item)));
        };
      } else {
        static_assert(std::is_same_v<Arg, Item>,
                      "the adder of an object list takes std::unique_ptr<Item> or the item");
        d.add_object = [adder](void* o, void* item) {
          std::unique_ptr<Item> owned(static_cast<Item*>(item));
          (static_cast<C*>(o)->*adder)(std::move(*owned));
        };
      }
    } else {
      static_assert(std::is_same_v<Arg, Item>,
                    "the adder's parameter must be of the indexed property's type");
      d.add_values = [adder](void* o, const std::vector<Variant>& values) {
        std::vector<Item> items;
        items.reserve(values.size());
        for (const Variant& v : values) items.push_back(ValueTraits<Item>::FromVariant(v));
        for (Item& item : items) (static_cast<C*>(o)->*adder)(std::move(item));
      };
    }
    return *this;
  }
};

template <class C>
class PropertyTable {
 public:
  explicit PropertyTable(ClassInfo& info) : info_(info) {}

  // A data member.
  template <class M>
  auto Prop(std::string name, M C::*member) requires std::is_member_object_pointer_v<M C::*> {
    using H = object_registry_detail::Holder<M>;
    using X = typename H::Target;
    PropertyDef& d = Add(std::move(name));
    if constexpr (PacketRegistered<X> || PacketObjectList<X>) {
      d.readable = d.writable = true;
      SetObject<X>(d, [member](const void* o) -> void* {
        return H::Get(const_cast<C*>(static_cast<const C*>(o))->*member);
      });
    } else {
      SetValue<M>(d);
      d.readable = d.writable = true;
      d.read = [member](const void* o) {
        return ValueTraits<M>::ToVariant(static_cast<const C*>(o)->*member);
      };
      d.write = [member](void* o, const Variant& v) {
        static_cast<C*>(o)->*member = ValueTraits<M>::FromVariant(v);
      };
    }
    return PropertyBuilder<C, M>(info_.props, info_.props.size() - 1);
  }

  // A getter and an optional setter (read-only without one). A getter of an
  // object or list returns a pointer or reference to it; the object is
  // filled in place, so it needs no setter.
  template <class G, class S = std::nullptr_t>
  auto Prop(std::string name, G getter,
            S setter = nullptr) requires std::is_member_function_pointer_v<G> {
    using R = std::invoke_result_t<G, const C&>;
    using V = std::remove_cvref_t<std::remove_pointer_t<std::remove_cvref_t<R>>>;
    PropertyDef& d = Add(std::move(name));
    d.readable = true;
    if constexpr (PacketRegistered<V> || PacketObjectList<V>) {
      static_assert(std::is_same_v<S, std::nullptr_t>,
                    "objects are filled in place through the getter; give no setter");
      SetObject<V>(d, [getter](const void* o) -> void* {
        if constexpr (std::is_pointer_v<std::remove_cvref_t<R>>)
          return const_cast<V*>((static_cast<const C*>(o)->*getter)());
        else
          return const_cast<V*>(&(static_cast<const C*>(o)->*getter)());
      });
    } else {
      SetValue<V>(d);
      d.read = [getter](const void* o) {
        return ValueTraits<V>::ToVariant((static_cast<const C*>(o)->*getter)());
      };
      if constexpr (!std::is_same_v<S, std::nullptr_t>) {
        static_assert(std::is_invocable_v<S, C&, V>, "the setter must take the getter's type");
        d.writable = true;
        d.write = [setter](void* o, const Variant& v) {
          (static_cast<C*>(o)->*setter)(ValueTraits<V>::FromVariant(v));
        };
      }
    }
    return PropertyBuilder<C, V>(info_.props, info_.props.size() - 1);
  }

  // An indexed property: getter(int) gives item i. Exchanged as a list once
  // List(...) names its count property (and adder).
  template <class G>
  auto Indexed(std::string name, G getter) requires std::is_member_function_pointer_v<G> {
    static_assert(std::is_invocable_v<G, const C&, int>,
                  "Unsupported indexed property. Must be like: [Index: Integer]");
    using R = std::invoke_result_t<G, const C&, int>;
    using Item = std::remove_cvref_t<std::remove_pointer_t<std::remove_cvref_t<R>>>;
    PropertyDef& d = Add(std::move(name));
    d.kind = PropKind::kIndexedList;
    d.readable = d.writable = true;
    if constexpr (PacketRegistered<Item>) {
      d.type_name = ClassNameOf(typeid(Item));
      d.object_class = &ClassInfoOf<Item>;
      d.object_item = [getter](const void* o, int i) -> const void* {
        if constexpr (std::is_pointer_v<std::remove_cvref_t<R>>)
          return (static_cast<const C*>(o)->*getter)(i);
        else
          return &(static_cast<const C*>(o)->*getter)(i);
      };
    } else {
      d.type_name = ValueTraits<Item>::Name();
      d.value_kind = ValueTraits<Item>::kKind;
      d.read_item = [getter](const void* o, int i) {
        return ValueTraits<Item>::ToVariant((static_cast<const C*>(o)->*getter)(i));
      };
    }
    return IndexedBuilder<C, Item>(info_.props, info_.props.size() - 1);
  }

  // The properties of a registered base class, in its order, ahead of the
  // ones registered after this call.
  template <PacketRegistered B>
  void Inherit() {
    static_assert(std::is_base_of_v<B, C>, "Inherit names a base class");
    for (const PropertyDef& base : ClassInfoOf<B>().props) info_.props.push_back(Rebase<B>(base));
  }

 private:
  PropertyDef& Add(std::string name) {
    PropertyDef& d = info_.props.emplace_back();
    d.name = std::move(name);
    d.declaring_class = info_.name;
    return d;
  }
  template <class V>
  static void SetValue(PropertyDef& d) {
    d.kind = PropKind::kValue;
    d.value_kind = ValueTraits<V>::kKind;
    d.type_name = ValueTraits<V>::Name();
  }
  template <class X, class F>
  static void SetObject(PropertyDef& d, F get) {
    d.object = std::move(get);
    d.type_name = ClassNameOf(typeid(X));
    if constexpr (PacketRegistered<X>) {
      d.kind = PropKind::kObject;
      d.object_class = &ClassInfoOf<X>;
    } else {
      d.kind = PropKind::kObjectList;
      d.list = &object_registry_detail::ListOpsOf<X>();
    }
  }
  // A base class's property, reached from a pointer to C.
  template <class B>
  static PropertyDef Rebase(const PropertyDef& base) {
    PropertyDef d = base;
    auto up = [](const void* o) -> const void* {
      return static_cast<const B*>(static_cast<const C*>(o));
    };
    auto up_mut = [](void* o) -> void* { return static_cast<B*>(static_cast<C*>(o)); };
    if (base.read) d.read = [f = base.read, up](const void* o) { return f(up(o)); };
    if (base.write)
      d.write = [f = base.write, up_mut](void* o, const Variant& v) { f(up_mut(o), v); };
    if (base.object) d.object = [f = base.object, up](const void* o) { return f(up(o)); };
    if (base.read_item)
      d.read_item = [f = base.read_item, up](const void* o, int i) { return f(up(o), i); };
    if (base.object_item)
      d.object_item = [f = base.object_item, up](const void* o, int i) { return f(up(o), i); };
    if (base.add_values)
      d.add_values = [f = base.add_values, up_mut](void* o, const std::vector<Variant>& v) {
        f(up_mut(o), v);
      };
    if (base.add_object)
      d.add_object = [f = base.add_object, up_mut](void* o, void* item) { f(up_mut(o), item); };
    return d;
  }

  ClassInfo& info_;
};

template <PacketRegistered C>
const ClassInfo& ClassInfoOf() {
  static const ClassInfo info = [] {
    ClassInfo i;
    i.name = ClassNameOf(typeid(C));
    if constexpr (std::is_default_constructible_v<C> && !std::is_abstract_v<C>) {
      i.create = []() -> void* { return new C(); };
      i.destroy = [](void* p) { delete static_cast<C*>(p); };
    }
    PropertyTable<C> table(i);
    C::DescribePacketProperties(table);
    // Moving the table keeps the properties where they are.
    for (const PropertyDef& d : i.props)
      if (d.name == "AsPacket" && d.kind == PropKind::kValue &&
          d.value_kind == ValueKind::kPacket && d.readable)
        i.as_packet = &d;
    return i;
  }();
  return info;
}

namespace object_registry_detail {

template <class L>
const ObjListOps& ListOpsOf() {
  static const ObjListOps ops = [] {
    ObjListOps o;
    o.kind = kListKind<L>;
    if constexpr (kListKind<L> == 1) {
      using T = typename L::value_type::element_type;
      o.item_class = &ClassInfoOf<T>;
      o.item_type_name = ClassNameOf(typeid(T));
      o.count = [](const void* l) { return static_cast<const L*>(l)->size(); };
      o.for_each = [](const void* l, const std::function<void(const void*)>& fn) {
        for (const auto& item : *static_cast<const L*>(l))
          if (item) fn(item.get());
      };
      o.owns_items = [](const void*) { return true; };
      o.reserve = [](void* l, size_t n) {
        if constexpr (requires(L & x) { x.reserve(n); })
          static_cast<L*>(l)->reserve(static_cast<L*>(l)->size() + n);
      };
      o.append = [](void* l, void* item) {
        static_cast<L*>(l)->push_back(std::unique_ptr<T>(static_cast<T*>(item)));
      };
    } else if constexpr (kListKind<L> == 2) {
      using T = std::remove_pointer_t<decltype(IndexItemProbe(std::declval<const L*>()))>;
      o.item_class = &ClassInfoOf<T>;
      o.item_type_name = ClassNameOf(typeid(T));
      o.count = [](const void* l) {
        return static_cast<size_t>(
            static_cast<const TCommonIndexList<T>*>(static_cast<const L*>(l))->Count());
      };
      o.for_each = [](const void* l, const std::function<void(const void*)>& fn) {
        auto* list = const_cast<TCommonIndexList<T>*>(
            static_cast<const TCommonIndexList<T>*>(static_cast<const L*>(l)));
        typename TCommonIndexList<T>::ReadGuard guard(list);
        for (int i = 0; i < list->Count(); ++i)
          if (T* item = list->GetItem(i)) fn(item);
      };
      o.owns_items = [](const void* l) {
        return static_cast<const TCommonIndexList<T>*>(static_cast<const L*>(l))->OwnsObjects();
      };
      o.reserve = [](void* l, size_t n) {
        auto* list = static_cast<TCommonIndexList<T>*>(static_cast<L*>(l));
        list->SetCapacity(list->Count() + static_cast<int>(n));
      };
      o.append = [](void* l, void* item) {
        auto* list = static_cast<TCommonIndexList<T>*>(static_cast<L*>(l));
        std::unique_ptr<T> owned(static_cast<T*>(item));
        list->Add(owned.get());
        // An index that refused the item as a duplicate does not hold it.
        if (list->IndexOf(owned.get()) >= 0) owned.release();
      };
    } else {
      using T = typename L::value_type;
      o.item_class = &ClassInfoOf<T>;
      o.item_type_name = ClassNameOf(typeid(T));
      o.count = [](const void* l) { return static_cast<size_t>(static_cast<const L*>(l)->size()); };
      o.for_each = [](const void* l, const std::function<void(const void*)>& fn) {
        for (const T& item : *static_cast<const L*>(l)) fn(&item);
      };
      o.owns_items = [](const void*) { return true; };
      o.reserve = [](void* l, size_t n) {
        if constexpr (requires(L & x) { x.reserve(n); })
          static_cast<L*>(l)->reserve(static_cast<L*>(l)->size() + n);
      };
      o.append = [](void* l, void* item) {
        std::unique_ptr<T> owned(static_cast<T*>(item));
        static_cast<L*>(l)->push_back(std::move(*owned));
      };
    }
    return o;
  }();
  return ops;
}

}  // namespace object_registry_detail

}  // namespace vt

#endif  // VT_PACKETS_OBJECT_REGISTRY_H_
