#include "server_client/hv_services_client.h"

namespace vt {

THVServicesClient::THVServicesClient(RefPtr<TCustomRemoteClient> parent, int32_t wait_for_ready_ms)
    : TPluginClient(std::move(parent), kPluginId, wait_for_ready_ms) {}

PacketPtr THVServicesClient::GetManagedInterfaces() {
  const bool asked = CheckReadiness();
  const int open = OpenAttempts();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Asked for readiness: the list kept may be of a plug-in still starting.
    if (asked) interfaces_ = nullptr;
    if (interfaces_ && interfaces_open_ == open && Connected()) return interfaces_;
    interfaces_ = nullptr;
  }
  RefPtr<TCustomClient> c = Client();
  if (!c) return nullptr;
  PacketPtr reply = NewPacket();
  if (c->ExecuteRequest(0, kRqManagedInterfaces, nullptr, reply) != kCcSuccess) return nullptr;
  // The list comes as the reply's one packet value.
  bool complete = false;
  try {
    PacketPtr list = reply->GetCount() == 1 ? VarToPacket(reply->GetVar(0)) : nullptr;
    if (!list) list = reply;
    complete = list->IsPropertyList() && list->GetProperties()->Exists(kTaskScheduler);
  } catch (const std::exception&) {
  }
  if (complete) {
    std::lock_guard<std::mutex> lock(mu_);
    interfaces_ = reply;
    interfaces_open_ = open;
  }
  return reply;
}

}  // namespace vt
