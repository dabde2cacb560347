// IHVClient: the connection to the monitoring server as its callers see it,
// and the factory that makes one.
//
// A client connects with the hello "MORVEX HALVORA 15" to the address it was
// given ("127.0.0.1" when none) on the port it was given, else the value
// "Port" of the server's registry settings, else 12009. Every (re)connect
// authenticates inside Open: a held token, the local-user login on loopback
// hosts ("127.0.0.1", "::1", "0:0:0:0:0:0:0:1"), or the caller's login
// handler, which performs its own Login. A connection that does not
// authenticate is closed again before Open returns.
//
// Failures: Open passes on EClientError (-7 hello refused, -16 hello
// exchange failed, -8 sub-server), an exception of the login handler, and a
// server's exception during the login; in each case the client is left
// closed and not authenticated. NewHalvoraClient with make_current raises
// AssertionFailed when a current client already exists.
//
// Thread-safety: every operation from any thread. The login handler runs on
// the thread that opens, while the client's lock is held: it may call Login,
// LoginEx and Authenticate of its sender, nothing that opens or closes.
#ifndef VT_SERVER_CLIENT_HV_CLIENT_INTF_H_
#define VT_SERVER_CLIENT_HV_CLIENT_INTF_H_

#include <cstdint>
#include <functional>
#include <string>

#include "client/remote_client.h"
#include "common/lib/interfaces.h"
#include "packets/packet.h"

namespace vt {

// The server's status reply, read in this order; the optional groups keep
// these defaults when the reply ends before them.
struct THvStatusData {
  int32_t ConnectionCount = 0;
  int32_t RemoteObjectCount = 0;
  int32_t CurrentAtlasId = -1;
  std::string CurrentAtlasName;
  bool MonitoringEnabled = false;
  bool AtlasIsLoading = false;
  std::string ServerLocale;
  // Sent by the server, read by nothing here.
  uint8_t spare_byte = 0;
  bool spare_flag = true;
  int32_t spare_int1 = 0;
  int32_t spare_int2 = 0;
  PacketPtr Data;
};

class IHVClient;

// The caller's login: performs a Login on `sender` and sets `authenticated`.
using TAuthenticateEvent = std::function<void(IHVClient& sender, bool& authenticated)>;

// {B7F36151-EB6A-4399-B943-B6656E2CC119}
class IHVClient : public IInterface {
 public:
  // --- the remote client's own operations
  virtual void Open(bool force = false) = 0;
  // Deferred by 1000 ms (on the main thread) while the application timer
  // exists; at once otherwise.
  virtual void Close(bool clear_event_subscriptions = false) = 0;
  virtual bool Connected() = 0;
  virtual void SetAutoReconnect(bool on) = 0;
  virtual bool AutoReconnect() = 0;
  // The server's result: 0 accepted; -1 when no answer came.
  virtual int32_t Login(const std::string& user, const std::string& password,
                        std::string& token) = 0;
  virtual int32_t LoginEx(const std::string& user, const std::string& digest,
                          const std::string& key, std::string& token) = 0;
  virtual int32_t Authenticate(const std::string& token) = 0;
  // The reply of request 4117, or null when it failed.
  virtual PacketPtr ServerInformation() = 0;
  virtual void Reconnect(const std::string& addr, const std::string& port) = 0;
  virtual std::string RemoteHost() = 0;
  virtual std::string RemotePort() = 0;
  // Everything else of the remote client (interface factory, events,
  // observers, requests).
  virtual RefPtr<TCustomRemoteClient> RemoteClient() = 0;

  // --- the monitoring server's
  virtual void SetOnAuthenticateNeeded(TAuthenticateEvent handler) = 0;
  // Connected and the last authentication succeeded.
  virtual bool IsAuthenticated() = 0;
  // Request 12294; false (and the defaults) when it failed.
  virtual bool ServerStatus(THvStatusData& status) = 0;
  // Status read and the atlas not loading.
  virtual bool ServerReady() = 0;
  // Data version of the MIB store, asked at most every 15 s.
  virtual int32_t MIBVersion() = 0;

  virtual int32_t AccessProfileId() = 0;
  virtual int32_t OrganizationId() = 0;
  virtual void SetProfileIds(int32_t access_profile_id, int32_t organization_id) = 0;
  // The current user's profile (empty packet when none can be had).
  virtual PacketPtr ProfileData() = 0;
  virtual std::string UserFullName() = 0;
  virtual std::string UserName() = 0;

  // The display name; the remote host when none was set.
  virtual std::string ConnectionName() = 0;
  virtual void SetConnectionName(const std::string& name) = 0;
  // The token presented again before every reconnect.
  virtual std::string ConnectionToken() = 0;
  virtual void SetConnectionToken(const std::string& token) = 0;
  virtual void SetAllowLocalUser(bool allow) = 0;
  // The after-connect work waits until the server reports ready.
  virtual void SetReconnectDelayEnabled(bool on) = 0;
  virtual bool IsHalvoraReady() = 0;

  // Derived plug-in connections, made on first use.
  virtual RefPtr<TCustomRemoteClient> EventsDBClient() = 0;
  virtual RefPtr<TCustomRemoteClient> HVServicesClient() = 0;

  // Ends everything at once: no deferred work survives it.
  virtual void Finalize() = 0;

 protected:
  ~IHVClient() = default;
};

// A client for the server at `address` ("127.0.0.1" when empty) and `port`
// (the registry port or 12009 when empty). time_out_ms 0 keeps the default
// of 60000 ms per request. With make_current the client also becomes the
// process-wide current one.
RefPtr<IHVClient> NewHalvoraClient(const std::string& address, const std::string& port,
                                   uint32_t time_out_ms, bool make_current, bool sync_reconnect,
                                   bool no_collector);

// The process-wide current client, or empty.
RefPtr<IHVClient> CurrentHalvoraClient();
// Finalizes and drops the current client; for the library's end.
void ReleaseCurrentHalvoraClient();

}  // namespace vt

#endif  // VT_SERVER_CLIENT_HV_CLIENT_INTF_H_
