// THalvoraClient: the remote client specialised for the monitoring server
// (see hv_client_intf.h for what callers get).
//
// Before every open it hands in the token of its last local-user login and
// takes the port anew (the caller's, else the registry's); after the hello
// it authenticates (held token, local-user login on loopback hosts, or the
// caller's handler) and announces the program's name (request 12297) after a
// token or handler login. With the reconnect delay on, the after-connect
// work waits on the application timer ("Waiting for Halvora Ready", every
// 1000 ms, on the main thread) until the server has loaded its atlas.
//
// Secrets: the local access credential, passwords and tokens are never
// written to a log or the debug output; a server's exception to any login
// (token, local user, or the handler's password login) has them replaced by
// "<hidden>" (client/request_secrets.h); every copy this class keeps is a
// SecretString.
//
// Thread-safety: every operation from any thread; Open, Close and address
// changes are serialised by the client's Lock (client/remote_client.h).
#ifndef VT_SERVER_CLIENT_HALVORA_CLIENT_H_
#define VT_SERVER_CLIENT_HALVORA_CLIENT_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "client/remote_client.h"
#include "common/lib/tx_timer.h"
#include "platform/mutex.h"
#include "platform/secret_string.h"
#include "server_client/hv_client_intf.h"
#include "server_client/user_profile_cache.h"

namespace vt {

constexpr char kHalvoraHello[] = "MORVEX HALVORA 15";
constexpr uint32_t kRqApplicationName = 12297;
constexpr uint32_t kRqDataVersion = 12298;
constexpr char kMibDataStore[] = "HVMIBDATA";

class THalvoraClient : public TCustomRemoteClient, public IHVClient {
 public:
  static constexpr int32_t kReadinessIntervalMs = 1000;
  static constexpr int32_t kDeferredCloseMs = 1000;
  static constexpr uint32_t kMibCacheMs = 15000;
  static constexpr int32_t kEventsDbReadyMs = 15000;
  static constexpr int32_t kServicesReadyMs = 10000;

  THalvoraClient(const std::string& addr, const std::string& port, uint32_t time_out,
                 bool use_collector);
  ~THalvoraClient() override;

  // One reference count for both bases.
  int32_t AddRef() noexcept override { return TCustomRemoteClient::AddRef(); }
  int32_t Release() noexcept override { return TCustomRemoteClient::Release(); }

  // Hosts on which the local-user login replaces the caller's login.
  static bool IsLocalUserHost(const std::string& host);
  // The name announced to the server: the program's file name, or "HV
  // Console" for the server's console.
  static std::string ApplicationName();
  // The name announced for a program file: "HV Console" for
  // "HVConsole.exe" (any letter case), else the file name itself.
  static std::string ApplicationNameOf(const std::string& file_name);

  // IHVClient
  void Open(bool force = false) override { TCustomRemoteClient::Open(force); }
  void Close(bool clear_event_subscriptions = false) override;
  bool Connected() override { return TCustomRemoteClient::Connected(); }
  void SetAutoReconnect(bool on) override { TCustomRemoteClient::SetAutoReconnect(on); }
  bool AutoReconnect() override { return TCustomRemoteClient::AutoReconnect(); }
  int32_t Login(const std::string& user, const std::string& password, std::string& token) override;
  int32_t LoginEx(const std::string& user, const std::string& digest, const std::string& key,
                  std::string& token) override;
  int32_t Authenticate(const std::string& token) override;
  PacketPtr ServerInformation() override { return TCustomRemoteClient::ServerInformation(); }
  void Reconnect(const std::string& addr, const std::string& port) override;
  std::string RemoteHost() override;
  std::string RemotePort() override;
  RefPtr<TCustomRemoteClient> RemoteClient() override { return RefPtr<TCustomRemoteClient>(this); }

  void SetOnAuthenticateNeeded(TAuthenticateEvent handler) override;
  bool IsAuthenticated() override;
  bool ServerStatus(THvStatusData& status) override;
  bool ServerReady() override;
  int32_t MIBVersion() override;

  int32_t AccessProfileId() override;
  int32_t OrganizationId() override;
  void SetProfileIds(int32_t access_profile_id, int32_t organization_id) override;
  PacketPtr ProfileData() override;
  std::string UserFullName() override;
  std::string UserName() override;

  std::string ConnectionName() override;
  void SetConnectionName(const std::string& name) override;
  std::string ConnectionToken() override;
  void SetConnectionToken(const std::string& token) override;
  void SetAllowLocalUser(bool allow) override;
  void SetReconnectDelayEnabled(bool on) override { reconnect_delay_enabled_ = on; }
  bool IsHalvoraReady() override { return is_halvora_ready_; }

  RefPtr<TCustomRemoteClient> EventsDBClient() override;
  RefPtr<TCustomRemoteClient> HVServicesClient() override;

  void Finalize() override;

  // The texts the caller gave (empty stays empty).
  void SetRemoteTexts(const std::string& addr, const std::string& port);
  RefPtr<TCurrentUserProfileDataCache> ProfileCache() { return profile_; }

 protected:
  void BeforeOpen() override;
  bool AfterOpen() override;
  void AfterConnect() override;

 private:
  enum class LoginKind { kNone, kToken, kHandler, kLocalUser };

  bool AuthenticateConnection();
  bool LocalUserLogin(const std::string& application);
  void AnnounceApplication(const std::string& application);
  void CloseNow(bool clear_event_subscriptions);
  void StartReadinessWait();
  void ReadinessTick();
  void StopReadinessWait();
  void DropPluginClients();
  // The port to connect to: the caller's text, else the registry's.
  std::string EffectivePort();
  PacketPtr CurrentUserInfo();

  std::atomic<bool> use_collector_;
  std::atomic<int> last_error_{0};
  std::atomic<bool> authenticated_{false};
  std::atomic<bool> can_use_local_user_{true};
  std::atomic<bool> reconnect_delay_enabled_{false};
  std::atomic<bool> is_halvora_ready_{false};
  std::atomic<bool> finalized_{false};

  // Guards the texts, the handler and the readiness event.
  Mutex mu_;
  SecretString connection_token_;
  // Whether connection_token_ came from the local-user login (not from the
  // caller).
  bool token_from_local_user_ = false;
  std::string connection_name_;
  std::string remote_address_, remote_port_;
  TAuthenticateEvent on_authenticate_needed_;
  RefPtr<ITxTimerEvent> reconnect_;

  Mutex mib_mu_;
  int32_t mib_version_ = 0;
  std::optional<uint32_t> last_checked_;

  RefPtr<TCurrentUserProfileDataCache> profile_;
  bool profile_subscribed_ = false;

  // The plug-in clients are made once, under this lock.
  Mutex plugins_mu_;
  RefPtr<TPluginClient> events_db_client_;
  RefPtr<TPluginClient> hv_services_client_;
};

}  // namespace vt

#endif  // VT_SERVER_CLIENT_HALVORA_CLIENT_H_
