// The monitoring server's remote interfaces, called through request 4114
// (client/remote_interface.h). Their names, GUIDs and method names are part
// of the wire protocol. Obtain them from a connected remote client:
//
//   RefPtr<IGlobalOptions> options = client->Get<IGlobalOptions>();
//   PacketPtr web = options->GetOption("WebAccess");
//
// Failures: a server exception raises EServerException; while not connected
// nothing is sent and the results are empty (-1 for integers).
//
// Thread-safety: as RemoteInterface: calls from any thread.
#ifndef VT_SERVER_CLIENT_HALVORA_INTERFACES_H_
#define VT_SERVER_CLIENT_HALVORA_INTERFACES_H_

#include <string>
#include <vector>

#include "client/remote_interface.h"

namespace vt {

class IHalvoraServer : public RemoteInterface {
 public:
  static constexpr RemoteInterfaceId kId{"IHalvoraServer",
                                         "{3A4FA2E1-2E9A-4B2C-BB2D-571E087C3AE2}"};
  using RemoteInterface::RemoteInterface;

  std::string GetHalvoraDataPath(const std::string& folder_name);
  std::string GetHalvoraInstallPath();
  PacketPtr GetWebConfig();
  bool GetIsMonitoringEnabled();
  std::vector<std::string> GetLocalInterfaceList();
  int32_t GetLocalServerPort();
  std::string GetHalvoraNode();
  void SetHalvoraNode(const std::string& address);
  bool GetAutoSelectHvNode();
  void SetAutoSelectHvNode(bool enable);
  PacketPtr GetServerIPAddressList();
  PacketPtr GetServerSystemVersion();
  PacketPtr WebAccessConfigChanged(bool port_changed);
  bool IsNetworkSimulationMode();
  PacketPtr IsServiceRunning(const std::string& svc_name);
  PacketPtr StartService(const std::string& svc_name);
  PacketPtr DeleteLogFile(const std::string& file_name);
  bool GetWindowsForWorkgroupMode();
  PacketPtr GetServerInstalledCodePages();
  PacketPtr GetCurrentUserInfo();
  bool ChangeCurrentUserPassword(const std::string& new_password);
  PacketPtr GenerateCurrentUserMfaSecret(const PacketPtr& params);
  bool SaveCurrentUserMfaSecret(const PacketPtr& params);
  void RestartHVServer();
};

class IGlobalOptions : public RemoteInterface {
 public:
  static constexpr RemoteInterfaceId kId{"IGlobalOptions",
                                         "{936781F5-D672-4113-8D7E-1A4CFF434122}"};
  using RemoteInterface::RemoteInterface;

  PacketPtr GetOption(const std::string& name);
  PacketPtr GetProviders();
  PacketPtr GetAvailableCodePages();
  void SetOption(const std::string& name, const PacketPtr& data);
  bool IsPortAvailable(int32_t port, const std::string& port_type,
                       const std::string& ignore_app_by_name);
};

class IRemoteDataListUpdateCollector : public RemoteInterface {
 public:
  static constexpr RemoteInterfaceId kId{"IRemoteDataListUpdateCollector",
                                         "{DE611873-534F-42AA-9C3F-919C36105B62}"};
  using RemoteInterface::RemoteInterface;

  PacketPtr Collect(const std::vector<int32_t>& handles);
};

}  // namespace vt

#endif  // VT_SERVER_CLIENT_HALVORA_INTERFACES_H_
