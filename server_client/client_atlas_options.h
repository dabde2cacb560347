// The options of an atlas as the monitoring server keeps them, reached
// through the remote interface IRemoteAtlasOptions (request 4114).
//
// The calls name no atlas: the server answers for the atlas it has loaded
// (the one its status reports as current). The atlas id here is the
// caller's name for those options; THvMonitorConfigClient asks with the
// current atlas's id. -1 means no atlas: nothing is asked then.
//
// TClientAtlasOptions reads all groups of its atlas once, at construction
// (nothing for atlas -1), and writes a group back as a whole, with
// SetValues, when a wrapper obtained from GetValues is released after a
// change (atlas_options.h).
//
// Failures: construction passes on the server's exception and raises
// EClientException "Atlas options not read: no answer from the server" when
// the call could not be made (not connected, connection lost); a write-back
// while the client is not connected raises EClientException "Atlas options
// not saved: not connected" (from Commit; from a wrapper's release it goes to
// the exception hook), and the group stays changed for the next release.
//
// Thread-safety: as TAtlasOptions; server calls run in the caller's thread.
#ifndef VT_SERVER_CLIENT_CLIENT_ATLAS_OPTIONS_H_
#define VT_SERVER_CLIENT_CLIENT_ATLAS_OPTIONS_H_

#include <cstdint>
#include <string>

#include "client/remote_client.h"
#include "client/remote_interface.h"
#include "server_client/atlas_options.h"

namespace vt {

class IRemoteAtlasOptions : public RemoteInterface {
 public:
  static constexpr RemoteInterfaceId kId{"IRemoteAtlasOptions",
                                         "{F44F4D6B-DE2B-4442-969F-C1A38B474DDD}"};
  using RemoteInterface::RemoteInterface;

  // The list packet of all groups.
  PacketPtr GetAll();
  void SetValues(const std::string& group, const PacketPtr& values);
  // One group packet; null when the server has no such group.
  PacketPtr GetValues(const std::string& group);
};

class TClientAtlasOptions : public TAtlasOptions {
 public:
  // Reads every group of the atlas from the server (not for atlas -1).
  TClientAtlasOptions(const RefPtr<TCustomRemoteClient>& client, int32_t atlas_id);

  // Replaces the group `name` with the server's; false when the server has
  // no such group (the local one is kept).
  bool ReloadValues(const std::string& name);

 protected:
  void GroupChanged(const std::string& name, const PacketPtr& group) override;

 private:
  RemoteClientWeakRef client_;
  RefPtr<IRemoteAtlasOptions> remote_;
};

}  // namespace vt

#endif  // VT_SERVER_CLIENT_CLIENT_ATLAS_OPTIONS_H_
