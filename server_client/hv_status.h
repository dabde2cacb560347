// Reading the monitoring server's status reply (request 12294).
//
// The reply is [ConnectionCount, RemoteObjectCount, three integers], then
// optionally [CurrentAtlasId, CurrentAtlasName, MonitoringEnabled,
// AtlasIsLoading, ServerLocale], then optionally four values nothing reads
// (a byte, a Boolean, two integers), then optionally a data packet. A group
// is read only when the reply still has values; a group that ends early or
// a value that does not convert makes the whole reply unreadable.
//
// Thread-compatible: one reply and one record per call.
#ifndef VT_SERVER_CLIENT_HV_STATUS_H_
#define VT_SERVER_CLIENT_HV_STATUS_H_

#include "packets/packet.h"
#include "server_client/hv_client_intf.h"

namespace vt {

constexpr uint32_t kRqServerStatus = 12294;

// Fills `status` from `reply` (read from its first value). False, with every
// field at its default, when the reply is missing or unreadable.
bool ReadHvStatus(const PacketPtr& reply, THvStatusData& status);

}  // namespace vt

#endif  // VT_SERVER_CLIENT_HV_STATUS_H_
