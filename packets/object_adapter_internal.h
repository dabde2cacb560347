// Shared by the object adapters' files: the nesting count of conversions
// running on this thread.
#ifndef VT_PACKETS_OBJECT_ADAPTER_INTERNAL_H_
#define VT_PACKETS_OBJECT_ADAPTER_INTERNAL_H_

#include "packets/object_registry.h"

namespace vt::object_adapter_detail {

// Conversions nest through objects, lists and items; a packet from a peer
// (or an object graph with a cycle) must not take the stack with it.
extern thread_local int t_nesting;

class NestingLevel {
 public:
  NestingLevel() { ++t_nesting; }
  ~NestingLevel() { --t_nesting; }
  NestingLevel(const NestingLevel&) = delete;
  NestingLevel& operator=(const NestingLevel&) = delete;
};

// Throws EPacketConversionsException naming `prop` when one more level
// would pass kMaxPacketNesting.
void CheckNesting(const PropertyDef& prop);

}  // namespace vt::object_adapter_detail

#endif  // VT_PACKETS_OBJECT_ADAPTER_INTERNAL_H_
