// Packet values (kind 0x120) inside a Variant: casts to and from the kind,
// ordering, and member access by name. A Variant holds a packet by
// reference, so copies share it (Variant's own copy and clear already do
// what this kind needs); members written through a value change the packet
// every copy sees.
//
// Member names are matched ignoring case. Reading a member answers the
// packet's property of that name; "TypeName", when no property has that
// name, the packet's type name. Calling a member runs the IPacket operation
// of that name with the arguments (the overload is chosen by their number).
//
// Thread safety: as for the packet held (one thread at a time).
// Throws: VariantError when a member is unknown; Exception with the texts
// below for calls by name.
#ifndef VT_PACKETS_PACKET_VARIANT_H_
#define VT_PACKETS_PACKET_VARIANT_H_

#include <string_view>

#include "common/lib/variant_utils.h"
#include "packets/packet.h"

namespace vt {

class TPacketVariantType {
 public:
  // Any value as kind 0x120: arrays of values and Unknown values through
  // VarAsPacketVariant, anything else as the one value of a new packet.
  static Variant Cast(const Variant& source);
  // A packet value as kind `var_type`: its text form, converted.
  static Variant CastTo(const Variant& source, uint16_t var_type);
  // Orders two values of which one at least is a packet value by their text
  // forms as 8-bit strings; kVarNotEqual when they are not ordered.
  static VariantRelationship Compare(const Variant& left, const Variant& right);
  // False when the packet has no such member.
  static bool GetProperty(const Variant& v, std::string_view name, Variant& dest);
  // Stores the property under the name in lower case.
  static void SetProperty(const Variant& v, std::string_view name, const Variant& value);
  // "Attempt to call unknown Packet method " + name when IPacket has no
  // operation of that name taking that many arguments.
  static Variant DoFunction(const Variant& v, std::string_view name, const TVariantArray& args);
  // Always "Do not use packets as invokable variants - it's slow and dangerous".
  [[noreturn]] static void DoProcedure(const Variant& v, std::string_view name,
                                       const TVariantArray& args);
  // A copy of v, of kind 0x120 when it holds a packet.
  static Variant AsCustomVariant(const Variant& v);
  static Variant AsPacketVariant(const Variant& v) { return VarAsPacketVariant(v); }
};

// Late-bound reading of a member: GetProperty, or VariantError
// "Unknown packet member: " + name.
Variant PacketMember(const Variant& v, std::string_view name);

}  // namespace vt

#endif  // VT_PACKETS_PACKET_VARIANT_H_
