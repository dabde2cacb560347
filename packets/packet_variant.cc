/*
 * Connects packets to the Variant custom-kind hooks: casting to and from packet values, ordering
 * by text form, member reads and writes by name, and late-bound calls. CastTo, Compare,
 * GetProperty, SetProperty and DoFunction all start from PacketOf, which converts through
 * VarToPacket and throws VariantError when no packet results. Calls by name are resolved against
 * kMethods, a static table of name, argument count and a lambda over IPacket. Member reads ask the
 * packet's GetProperty first and fall back to the type name for "TypeName".
 */
#include "packets/packet_variant.h"

#include <algorithm>
#include <string>

#include "platform/text.h"

namespace vt {

namespace {

PacketPtr PacketOf(const Variant& v) {
  PacketPtr p = VarToPacket(v);
  // The message names the kind of the dereferenced source.
  if (!p)
    throw VariantError("Invalid value conversion: " + VarTypeName(v.DerefType()) + " to Packet");
  return p;
}

// A null packet maps to an empty Variant.
Variant FromPacket(const PacketPtr& p) { return p ? p->AsVariant() : Variant(); }

std::string Str(const Variant& v) { return v.ToString(); }

// IPacket operations by name, chosen by the number of arguments.
struct Method {
  const char* name;
  int arity;
  // Lambdas index a[0] and a[1] directly, relying on DoFunction having matched the argument count.
  Variant (*call)(IPacket& p, const TVariantArray& a);
};

// Both macros ignore the arguments. The void form runs its statement and returns an empty Variant.
#define VT_NOARG(name, expr)                                                    \
  {                                                                             \
#name, 0, [](IPacket & p, const TVariantArray&) -> Variant { return expr; } \
  }
#define VT_NOARG_VOID(name, stmt)                                \
  {                                                              \
#name, 0, [](IPacket& p, const TVariantArray&) -> Variant {    \
      stmt;                                                        \
      return Variant();                                            \
    } \
  }

// QueryProperty appears twice, as overloads of one and two arguments. Only an identical name and
// count pair would shadow a later entry.
const Method kMethods[] = {
    VT_NOARG(Eof, Variant(p.Eof())),
    VT_NOARG(Pos, Variant(p.Pos())),
    VT_NOARG(GetCount, Variant(p.GetCount())),
    VT_NOARG(Empty, Variant(p.Empty())),
    VT_NOARG(IsTyped, Variant(p.IsTyped())),
    VT_NOARG_VOID(Reset, p.Reset()),
    VT_NOARG(PeekInt, Variant(p.PeekInt())),
    VT_NOARG(PeekVar, p.PeekVar()),
    VT_NOARG(GetAsInt, Variant(p.GetAsInt())),
    VT_NOARG(GetAsUInt, Variant(p.GetAsUInt())),
    VT_NOARG(GetAsLongWord, Variant(p.GetAsLongWord())),
    VT_NOARG(GetAsInt64, Variant(p.GetAsInt64())),
    VT_NOARG(GetAsUInt64, Variant(p.GetAsUInt64())),
    VT_NOARG(GetAsStr, Variant(p.GetAsStr())),
    VT_NOARG(GetAsStr_, Variant(p.GetAsStr_())),
    VT_NOARG(GetAsBoolean, Variant(p.GetAsBoolean())),
    VT_NOARG(GetAsByte, Variant(p.GetAsByte())),
    VT_NOARG(GetAsVar, p.GetAsVar()),
    VT_NOARG(GetAsDateTime, Variant::FromDate(p.GetAsDateTime())),
    VT_NOARG(GetAsDouble, Variant(p.GetAsDouble())),
    VT_NOARG(GetAsPacket, FromPacket(p.GetAsPacket())),
    VT_NOARG(GetAsPacketClone, FromPacket(p.GetAsPacketClone())),
    VT_NOARG(Values, p.Values()),
    VT_NOARG(AsVariant, p.AsVariant()),
    VT_NOARG(AsString, Variant(p.AsString())),
    VT_NOARG(AsUntyped, FromPacket(p.AsUntyped())),
    VT_NOARG_VOID(Clear, p.Clear()),
    VT_NOARG(DataSize, Variant(p.DataSize())),
    VT_NOARG(GetTypeName, Variant(p.GetTypeName())),
    VT_NOARG(IsPropertyList, Variant(p.IsPropertyList())),
    VT_NOARG(IsProperty, Variant(p.IsProperty())),
    {"IsTypeOf", 1,
     [](IPacket& p, const TVariantArray& a) { return Variant(p.IsTypeOf(Str(a[0]))); }},
    {"IsTypeOfEx", 1,
     [](IPacket& p, const TVariantArray& a) { return Variant(p.IsTypeOfEx(Str(a[0]))); }},
    {"GetPacket", 1,
     [](IPacket& p, const TVariantArray& a) {
       const int i = a[0].ToInt32();
       // GetPacket accepts 0..count-1 and throws ArgumentOutOfRange otherwise.
       if (i < 0 || i >= p.GetCount()) throw ArgumentOutOfRange();
       return FromPacket(p.GetPacket(i));
     }},
    {"GetVar", 1, [](IPacket& p, const TVariantArray& a) { return p.GetVar(a[0].ToInt32()); }},
    {"PutVar", 1,
     [](IPacket& p, const TVariantArray& a) {
       p.PutVar(a[0]);
       return Variant();
     }},
    {"Put", 1,
     [](IPacket& p, const TVariantArray& a) {
       p.Put(a[0]);
       return Variant();
     }},
    {"PutValues", 1,
     [](IPacket& p, const TVariantArray& a) {
       p.PutValues(a[0]);
       return Variant();
     }},
    {"AppendPacket", 1,
     [](IPacket& p, const TVariantArray& a) {
       p.AppendPacket(VarToPacket(a[0]));
       return Variant();
     }},
    {"MakeUntyped", 1,
     [](IPacket& p, const TVariantArray& a) {
       p.MakeUntyped(a[0].ToBool());
       return Variant();
     }},
    {"SetPos", 1,
     [](IPacket& p, const TVariantArray& a) {
       const int i = a[0].ToInt32();
       // SetPos may equal the count, one past the last item.
       if (i < 0 || i > p.GetCount()) throw ArgumentOutOfRange();
       p.SetPos(i);
       return Variant();
     }},
    {"GetPropValue", 1,
     [](IPacket& p, const TVariantArray& a) { return p.GetPropValue(Str(a[0])); }},
    {"QueryProperty", 1,
     [](IPacket& p, const TVariantArray& a) { return p.QueryProperty(Str(a[0])); }},
    {"QueryProperty", 2,
     [](IPacket& p, const TVariantArray& a) { return p.QueryProperty(Str(a[0]), a[1]); }},
    {"GetProperty", 2,
     [](IPacket& p, const TVariantArray& a) { return p.GetProperty(Str(a[0]), a[1]); }},
    {"RemoveProperty", 1,
     [](IPacket& p, const TVariantArray& a) {
       p.RemoveProperty(Str(a[0]));
       return Variant();
     }},
    {"GetPropertyObj", 2,
     [](IPacket& p, const TVariantArray& a) {
       return FromPacket(p.GetPropertyObj(Str(a[0]), a[1].ToBool()));
     }},
    {"SetPropValue", 2,
     [](IPacket& p, const TVariantArray& a) {
       p.SetPropValue(Str(a[0]), a[1]);
       return Variant();
     }},
    {"AddProperty", 2,
     [](IPacket& p, const TVariantArray& a) {
       p.AddProperty(Str(a[0]), a[1]);
       return Variant();
     }},
    {"PutProperty", 2,
     [](IPacket& p, const TVariantArray& a) {
       // Dots are resolved here, while SetPropValue takes the name literally and member writes
       // lowercase it without resolving.
       p.PutProperty(Str(a[0]), a[1], {prResolveDots});
       return Variant();
     }},
    {"SetVar", 2,
     [](IPacket& p, const TVariantArray& a) {
       const int i = a[0].ToInt32();
       if (i < 0 || i >= p.GetCount()) throw ArgumentOutOfRange();
       // The index is checked here as well, before SetVar's own check.
       p.SetVar(i, a[1]);
       return Variant();
     }},
    {"Splice", 2,
     [](IPacket& p, const TVariantArray& a) {
       const int start = a[0].ToInt32(), len = a[1].ToInt32();
       // Example: with 5 items, start 3 and len 2 pass, but start 3 and len 3 throw. Comparing len
       // with count - start avoids overflow in start + len.
       if (start < 0 || len < 0 || start > p.GetCount() || len > p.GetCount() - start)
         throw ArgumentOutOfRange();
       p.Splice(start, len);
       return Variant();
     }},
    {"Apply", 1, [](IPacket& p, const TVariantArray& a) { return FromPacket(p.Apply(a[0], {})); }},
    {"Merge", 1,
     [](IPacket& p, const TVariantArray& a) { return FromPacket(p.Merge(VarToPacket(a[0]), {})); }},
};

#undef VT_NOARG
#undef VT_NOARG_VOID

}  // namespace

Variant TPacketVariantType::Cast(const Variant& source) {
  const Variant& v = source.Deref();
  // Packet values are returned as they are. Arrays of variants and Unknown values go through
  // VarAsPacketVariant. Any other value becomes the single item of a new packet via PutVar.
  if (v.Type() == kVarPacket) return v;
  if (v.Type() == (kVarArray | kVarVariant) || v.Type() == kVarUnknown)
    return VarAsPacketVariant(v);
  PacketPtr p = NewPacket();
  p->PutVar(v);
  return p->AsVariant();
}

Variant TPacketVariantType::CastTo(const Variant& source, uint16_t var_type) {
  // The packet's text is built once. Unicode strings return it directly, OLE and ANSI strings are
  // rebuilt explicitly, and other kinds go through ChangeType.
  const Variant text(PacketOf(source)->AsString());
  switch (var_type) {
    case kVarOleStr:
      return Variant::FromOleStr(text.WideView());
    case kVarString:
      return Variant::FromAnsi(text.ToString());
    case kVarUString:
      return text;
    default:
      return text.ChangeType(var_type);
  }
}

VariantRelationship TPacketVariantType::Compare(const Variant& left, const Variant& right) {
  // Both sides are cast first, so a scalar operand is compared as the text of a one-item packet
  // holding it.
  const Variant a = Variant::FromAnsi(PacketOf(Cast(left))->AsString());
  const Variant b = Variant::FromAnsi(PacketOf(Cast(right))->AsString());
  return CompareVariants(a, b);
}

bool TPacketVariantType::GetProperty(const Variant& v, std::string_view name, Variant& dest) {
  PacketPtr p = PacketOf(v);
  // A real property takes precedence, so a property named "typename" in any case hides the type
  // name.
  if (p->GetProperty(name, Variant::Null(), dest)) return true;
  if (EqualsIgnoreAsciiCase(name, "TYPENAME")) {
    dest = Variant(p->GetTypeName());
    return true;
  }
  dest = Variant();
  return false;
}

void TPacketVariantType::SetProperty(const Variant& v, std::string_view name,
                                     const Variant& value) {
  // Empty flags: dots stay literal, and an empty value never removes the property.
  PacketOf(v)->PutProperty(AsciiLower(name), value, {});
}

Variant TPacketVariantType::DoFunction(const Variant& v, std::string_view name,
                                       const TVariantArray& args) {
  PacketPtr p = PacketOf(v);
  const int arity = static_cast<int>(args.size());
  for (const Method& m : kMethods)
    if (m.arity == arity && EqualsIgnoreAsciiCase(m.name, name)) return m.call(*p, args);
  throw Exception("Attempt to call unknown Packet method " + std::string(name));
}

void TPacketVariantType::DoProcedure(const Variant&, std::string_view, const TVariantArray&) {
  throw Exception("Do not use packets as invokable variants - it's slow and dangerous");
}

Variant TPacketVariantType::AsCustomVariant(const Variant& v) {
  // Values not holding a packet are returned unchanged.
  if (IPacket* p = PacketOfValue(v.Deref())) return PacketAsValue(p);
  return v;
}

Variant PacketMember(const Variant& v, std::string_view name) {
  Variant dest;
  // A missing member throws instead of returning empty.
  if (!TPacketVariantType::GetProperty(v, name, dest))
    throw VariantError("Unknown packet member: " + std::string(name));
  return dest;
}

}  // namespace vt
