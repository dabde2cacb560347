/*
 * Keeps the current user's profile packet and the two ids taken from it, all behind one mutex.
 * SetProfileData reads the ids outside the lock, then stores all three together, so a reader never
 * sees one profile's packet with another's ids. A profile-class event or a new connection drops
 * only the packet and leaves the ids as they were. The event then runs the change handler.
 */
#include "server_client/user_profile_cache.h"

namespace vt {

int32_t TCurrentUserProfileDataCache::AccessProfileId() {
  std::lock_guard<std::mutex> lock(mu_);
  return access_profile_id_;
}

int32_t TCurrentUserProfileDataCache::OrganizationId() {
  std::lock_guard<std::mutex> lock(mu_);
  return organization_id_;
}

void TCurrentUserProfileDataCache::SetIds(int32_t access_profile_id, int32_t organization_id) {
  std::lock_guard<std::mutex> lock(mu_);
  access_profile_id_ = access_profile_id;
  organization_id_ = organization_id;
}

PacketPtr TCurrentUserProfileDataCache::ProfileData() {
  std::lock_guard<std::mutex> lock(mu_);
  return profile_;
}

void TCurrentUserProfileDataCache::SetProfileData(const PacketPtr& profile) {
  // Both ids start at the no-profile defaults, so a null profile stores kNoAccessProfile and
  // kNoOrganization.
  int32_t access = kNoAccessProfile;
  int32_t organization = kNoOrganization;
  if (profile) {
    // The server's packet: a value of the wrong kind keeps the default.
    try {
      access = profile->GetProperty("AccessProfile", Variant(kNoAccessProfile)).ToInt32();
    } catch (const std::exception&) {
    }
    try {
      organization = profile->GetProperty("orgId", Variant(kNoOrganization)).ToInt32();
    } catch (const std::exception&) {
    }
  }
  // Only the three assignments run under mu_; the packet reads above do not.
  std::lock_guard<std::mutex> lock(mu_);
  profile_ = profile;
  access_profile_id_ = access;
  organization_id_ = organization;
}

void TCurrentUserProfileDataCache::SetOnChanged(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  on_changed_ = std::move(handler);
}

void TCurrentUserProfileDataCache::ClientEvent(TCustomRemoteClient*, int32_t event_class,
                                               const PacketPtr&) {
  if (event_class != kProfileEventClass) return;
  // The handler is copied under the lock and called after the lock is released, so it does not run
  // while mu_ is held.
  std::function<void()> changed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    profile_ = nullptr;
    changed = on_changed_;
  }
  if (changed) changed();
}

void TCurrentUserProfileDataCache::Connected() {
  std::lock_guard<std::mutex> lock(mu_);
  profile_ = nullptr;
}

}  // namespace vt
