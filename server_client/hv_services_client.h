// THVServicesClient: the plug-in connection "HVSERVICES" of a monitoring
// server client. Its list of managed interfaces is kept only once it names
// "ITaskScheduler": the services plug-in registers its interfaces while it
// starts, so an incomplete list is asked for again on the next call.
//
// Thread-safety: as TPluginClient (client/remote_client.h).
#ifndef VT_SERVER_CLIENT_HV_SERVICES_CLIENT_H_
#define VT_SERVER_CLIENT_HV_SERVICES_CLIENT_H_

#include <cstdint>
#include <mutex>

#include "client/remote_client.h"
#include "platform/mutex.h"

namespace vt {

class THVServicesClient : public TPluginClient {
 public:
  static constexpr char kPluginId[] = "HVSERVICES";
  static constexpr char kTaskScheduler[] = "ITaskScheduler";

  THVServicesClient(RefPtr<TCustomRemoteClient> parent, int32_t wait_for_ready_ms);

  // The reply of request 4327 (null when it failed); kept until the
  // connection is made anew, unless it lacks "ITaskScheduler".
  PacketPtr GetManagedInterfaces() override;

 private:
  Mutex mu_;
  PacketPtr interfaces_;
  // The open attempt the kept list belongs to.
  int interfaces_open_ = -1;
};

}  // namespace vt

#endif  // VT_SERVER_CLIENT_HV_SERVICES_CLIENT_H_
