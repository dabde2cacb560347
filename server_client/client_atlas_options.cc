#include "server_client/client_atlas_options.h"

#include "client/client_errors.h"

namespace vt {

PacketPtr IRemoteAtlasOptions::GetAll() { return Call<PacketPtr>("GetAll"); }

void IRemoteAtlasOptions::SetValues(const std::string& group, const PacketPtr& values) {
  Call<void>("SetValues", group, values);
}

PacketPtr IRemoteAtlasOptions::GetValues(const std::string& group) {
  return Call<PacketPtr>("GetValues", group);
}

TClientAtlasOptions::TClientAtlasOptions(const RefPtr<TCustomRemoteClient>& client,
                                         int32_t atlas_id)
    : TAtlasOptions(atlas_id) {
  if (!client) throw EClientException("Error - NIL client passed to atlas options");
  client_ = client->WeakRef();
  remote_ = client->Get<IRemoteAtlasOptions>();
  if (atlas_id == -1) return;
  // A server always answers a list, empty or not. Without one nothing was
  // read, and an empty set of groups would later overwrite the server's
  // groups with the few options a caller set.
  PacketPtr all = remote_->GetAll();
  if (!all) throw EClientException("Atlas options not read: no answer from the server");
  SetAsPacket(all);
}

bool TClientAtlasOptions::ReloadValues(const std::string& name) {
  if (GetAtlasId() == -1) return false;
  PacketPtr group = remote_->GetValues(name);
  if (!group) return false;
  SetValues(name, group);
  return true;
}

void TClientAtlasOptions::GroupChanged(const std::string& name, const PacketPtr& group) {
  TAtlasOptions::GroupChanged(name, group);
  // A call that cannot go out is dropped by the interface without a word;
  // the change must not be taken for saved then.
  RefPtr<TCustomRemoteClient> client = client_.Lock();
  if (client) client->CheckReconnect(false);
  if (!client || !client->Connected())
    throw EClientException("Atlas options not saved: not connected");
  remote_->SetValues(name, group);
}

}  // namespace vt
