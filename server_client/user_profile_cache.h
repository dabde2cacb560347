// TCurrentUserProfileDataCache: the profile of the user a monitoring-server
// connection is logged in as, kept until the server announces a change
// (event class 579355767) or the connection is made anew.
//
// The profile is a property packet; "AccessProfile" gives the access profile
// id (-1 when absent) and "orgId" the organization id (-2 when absent).
// Without a profile the ids are -1 and -2.
//
// Thread-safety: every operation from any thread; OnChanged runs on the
// thread that delivers the event, without the cache's lock held.
#ifndef VT_SERVER_CLIENT_USER_PROFILE_CACHE_H_
#define VT_SERVER_CLIENT_USER_PROFILE_CACHE_H_

#include <cstdint>
#include <functional>
#include <mutex>

#include "client/client_events.h"
#include "client/remote_client.h"
#include "common/lib/interfaces.h"
#include "packets/packet.h"
#include "platform/mutex.h"

namespace vt {

class TCurrentUserProfileDataCache : public InterfacedObject<IClientEventSubscriber>,
                                     public IRemoteClientObserver {
 public:
  // The server's event class for a change of the current user's profile.
  static constexpr int32_t kProfileEventClass = 579355767;
  static constexpr int32_t kNoAccessProfile = -1;
  static constexpr int32_t kNoOrganization = -2;

  int32_t AccessProfileId();
  int32_t OrganizationId();
  void SetIds(int32_t access_profile_id, int32_t organization_id);
  // The cached profile, or null.
  PacketPtr ProfileData();
  // Caches `profile` and takes both ids from it; null forgets it.
  void SetProfileData(const PacketPtr& profile);
  void SetOnChanged(std::function<void()> handler);

  // IClientEventSubscriber: an event of the profile class drops the cache,
  // then OnChanged runs.
  void ClientEvent(TCustomRemoteClient* client, int32_t event_class,
                   const PacketPtr& data) override;

  // IRemoteClientObserver: a new connection may carry another login, so the
  // profile is asked anew.
  void Connected() override;
  void Disconnected() override {}

 private:
  Mutex mu_;
  int32_t access_profile_id_ = kNoAccessProfile;
  int32_t organization_id_ = kNoOrganization;
  PacketPtr profile_;
  std::function<void()> on_changed_;
};

}  // namespace vt

#endif  // VT_SERVER_CLIENT_USER_PROFILE_CACHE_H_
