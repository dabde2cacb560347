// The atlas options the substitute server keeps in memory, per atlas id, and
// its answers to IRemoteAtlasOptions: GetAll(), SetValues(Group, Values),
// GetValues(Group), always on the server's current atlas (the status's
// CurrentAtlasId). A call with more arguments is refused, so that a client
// sending an atlas id of its own is found out.
//
// A group is kept as the packet {"Name", "Values"} the client sent, under
// its name (case-sensitive); the groups of an atlas keep the order they were
// first stored in.
//
// Thread-safety: PeerAtlasOptions is shared by every connection of a server
// and guards itself; packets go in and out as copies.
#ifndef VT_TOOLS_HVPEER_PEER_ATLAS_OPTIONS_H_
#define VT_TOOLS_HVPEER_PEER_ATLAS_OPTIONS_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "packets/packet.h"
#include "platform/mutex.h"

namespace vt::hvpeer {

struct PeerSettings;

class PeerAtlasOptions {
 public:
  // The list packet of the atlas's group packets.
  PacketPtr All(int32_t atlas_id);
  // The group packet, null when the atlas has no such group.
  PacketPtr Group(int32_t atlas_id, const std::string& name);
  // Stores a copy of `group` with its "Name" set to `name`.
  void Store(int32_t atlas_id, const std::string& name, const PacketPtr& group);
  size_t GroupCount(int32_t atlas_id);

 private:
  Mutex mu_;
  std::map<int32_t, std::vector<std::pair<std::string, PacketPtr>>> atlases_;
};

// The answers, on the call packet's arguments (cursor at the start). Throw
// Refusal for arguments of the wrong kind.
PacketPtr AtlasOptionsGetAll(const PeerSettings& settings, const PacketPtr& args);
PacketPtr AtlasOptionsSetValues(const PeerSettings& settings, const PacketPtr& args);
PacketPtr AtlasOptionsGetValues(const PeerSettings& settings, const PacketPtr& args);

}  // namespace vt::hvpeer

#endif  // VT_TOOLS_HVPEER_PEER_ATLAS_OPTIONS_H_
