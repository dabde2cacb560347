#include "server_client/hv_status.h"

namespace vt {

bool ReadHvStatus(const PacketPtr& reply, THvStatusData& status) {
  status = THvStatusData{};
  if (!reply) return false;
  // Reading past the end raises, so does a value of the wrong kind: the
  // server's reply is outside data.
  try {
    THvStatusData read;
    reply->Reset();
    read.ConnectionCount = reply->GetAsInt();
    read.RemoteObjectCount = reply->GetAsInt();
    for (int i = 0; i < 3; ++i) reply->GetAsInt();
    if (!reply->Eof()) {
      read.CurrentAtlasId = reply->GetAsInt();
      read.CurrentAtlasName = reply->GetAsStr();
      read.MonitoringEnabled = reply->GetAsBoolean();
      read.AtlasIsLoading = reply->GetAsBoolean();
      read.ServerLocale = reply->GetAsStr();
      if (!reply->Eof()) {
        read.spare_byte = reply->GetAsByte();
        read.spare_flag = reply->GetAsBoolean();
        read.spare_int1 = reply->GetAsInt();
        read.spare_int2 = reply->GetAsInt();
        if (!reply->Eof()) read.Data = reply->GetAsPacket();
      }
    }
    status = std::move(read);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace vt
