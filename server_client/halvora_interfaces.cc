/*
 * Client-side stubs for three remote interfaces: the server's system functions, global options,
 * and the data-list update collector. Each method forwards its arguments by method name through
 * RemoteInterface::Call and returns the typed result that Call decodes, with no state or checks of
 * its own.
 */
#include "server_client/halvora_interfaces.h"

namespace vt {

// --- IHalvoraServer ----------------------------------------------------------------

std::string IHalvoraServer::GetHalvoraDataPath(const std::string& folder_name) {
  // The text passed to Call must match the server's method name exactly; renaming the C++ method
  // does not change what is called.
  return Call<std::string>("GetHalvoraDataPath", folder_name);
}
std::string IHalvoraServer::GetHalvoraInstallPath() {
  return Call<std::string>("GetHalvoraInstallPath");
}
PacketPtr IHalvoraServer::GetWebConfig() { return Call<PacketPtr>("GetWebConfig"); }
bool IHalvoraServer::GetIsMonitoringEnabled() { return Call<bool>("GetIsMonitoringEnabled"); }
std::vector<std::string> IHalvoraServer::GetLocalInterfaceList() {
  return Call<std::vector<std::string>>("GetLocalInterfaceList");
}
int32_t IHalvoraServer::GetLocalServerPort() { return Call<int32_t>("GetLocalServerPort"); }
std::string IHalvoraServer::GetHalvoraNode() { return Call<std::string>("GetHalvoraNode"); }
void IHalvoraServer::SetHalvoraNode(const std::string& address) {
  Call<void>("SetHalvoraNode", address);
}
bool IHalvoraServer::GetAutoSelectHvNode() { return Call<bool>("GetAutoSelectHvNode"); }
void IHalvoraServer::SetAutoSelectHvNode(bool enable) { Call<void>("SetAutoSelectHvNode", enable); }
PacketPtr IHalvoraServer::GetServerIPAddressList() {
  return Call<PacketPtr>("GetServerIPAddressList");
}
PacketPtr IHalvoraServer::GetServerSystemVersion() {
  return Call<PacketPtr>("GetServerSystemVersion");
}
PacketPtr IHalvoraServer::WebAccessConfigChanged(bool port_changed) {
  return Call<PacketPtr>("WebAccessConfigChanged", port_changed);
}
bool IHalvoraServer::IsNetworkSimulationMode() { return Call<bool>("IsNetworkSimulationMode"); }
PacketPtr IHalvoraServer::IsServiceRunning(const std::string& svc_name) {
  return Call<PacketPtr>("IsServiceRunning", svc_name);
}
PacketPtr IHalvoraServer::StartService(const std::string& svc_name) {
  return Call<PacketPtr>("StartService", svc_name);
}
PacketPtr IHalvoraServer::DeleteLogFile(const std::string& file_name) {
  return Call<PacketPtr>("DeleteLogFile", file_name);
}
bool IHalvoraServer::GetWindowsForWorkgroupMode() {
  return Call<bool>("GetWindowsForWorkgroupMode");
}
PacketPtr IHalvoraServer::GetServerInstalledCodePages() {
  return Call<PacketPtr>("GetServerInstalledCodePages");
}
// THalvoraClient::CurrentUserInfo uses this and treats a non-empty "system.error" property in the
// reply as failure.
PacketPtr IHalvoraServer::GetCurrentUserInfo() { return Call<PacketPtr>("GetCurrentUserInfo"); }
bool IHalvoraServer::ChangeCurrentUserPassword(const std::string& new_password) {
  return Call<bool>("ChangeCurrentUserPassword", new_password);
}
PacketPtr IHalvoraServer::GenerateCurrentUserMfaSecret(const PacketPtr& params) {
  return Call<PacketPtr>("GenerateCurrentUserMfaSecret", params);
}
bool IHalvoraServer::SaveCurrentUserMfaSecret(const PacketPtr& params) {
  return Call<bool>("SaveCurrentUserMfaSecret", params);
}
// A Call<void> gives no result to check: success is only the absence of an exception.
void IHalvoraServer::RestartHVServer() { Call<void>("RestartHVServer"); }

// --- IGlobalOptions ----------------------------------------------------------------

PacketPtr IGlobalOptions::GetOption(const std::string& name) {
  return Call<PacketPtr>("GetOption", name);
}
PacketPtr IGlobalOptions::GetProviders() { return Call<PacketPtr>("GetProviders"); }
PacketPtr IGlobalOptions::GetAvailableCodePages() {
  return Call<PacketPtr>("GetAvailableCodePages");
}
void IGlobalOptions::SetOption(const std::string& name, const PacketPtr& data) {
  Call<void>("SetOption", name, data);
}
bool IGlobalOptions::IsPortAvailable(int32_t port, const std::string& port_type,
                                     const std::string& ignore_app_by_name) {
  // The arguments are sent in this order: port, port type, then the application name to ignore.
  return Call<bool>("IsPortAvailable", port, port_type, ignore_app_by_name);
}

// --- IRemoteDataListUpdateCollector --------------------------------------------------

PacketPtr IRemoteDataListUpdateCollector::Collect(const std::vector<int32_t>& handles) {
  // The handles go to the server as one vector, and the answer comes back as a single packet.
  return Call<PacketPtr>("Collect", handles);
}

}  // namespace vt
