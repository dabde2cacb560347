// THalvoraServerConnection: one monitoring-server client for the duration of
// one ReadHalvoraServerConfig call, logged in as "admin" with the caller's
// password by the login handler (the client skips the handler on loopback
// hosts, where it logs in as the local user: the status then stays -1).
//
// Thread-safety: one object belongs to one call on one thread. The login
// handler runs on that thread too (inside Open).
#ifndef VT_INSTALLER_HALVORA_SERVER_CONNECTION_H_
#define VT_INSTALLER_HALVORA_SERVER_CONNECTION_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "installer/server_config_probe.h"
#include "packets/packet.h"
#include "platform/secret_string.h"
#include "server_client/hv_client_intf.h"

namespace vt {

class THalvoraServerConnection : public ServerConfigConnection {
 public:
  // Makes the client; when that fails the object exists but is not ready.
  // time_out_ms 0: the client's request time-out (60 s).
  THalvoraServerConnection(const std::string& address, const std::string& port,
                           const std::string& password, uint32_t time_out_ms = 0);
  ~THalvoraServerConnection() override;
  THalvoraServerConnection(const THalvoraServerConnection&) = delete;
  THalvoraServerConnection& operator=(const THalvoraServerConnection&) = delete;

  // Installs the login handler, switches automatic reconnection on and
  // opens. A client error while opening becomes the status (9 for a
  // rejected hello, else 8); other exceptions pass on.
  void Connect() override;
  bool IsReady() const { return static_cast<bool>(client_); }
  bool IsAuthenticated();
  int32_t GetConnectionStatus() override { return login_code_; }
  // The "Version" of the server information; empty when not ready or when
  // the reply has none. A failed request raises.
  std::string GetServerVersion() override;
  // From the server's "WebAccess" option; port 0 and no SSL when it cannot
  // be read (written to the debugger output, not raised).
  void GetWebAppServerConfig(int32_t& port, bool& ssl) override;
  void Close() override;

 private:
  void OnAuthenticateNeeded(IHVClient& sender, bool& authenticated);

  RefPtr<IHVClient> client_;
  std::string username_;
  SecretString password_;
  SecretString token_;
  int32_t login_code_ = -1;
  bool password_sent_ = false;
};

// The probe with THalvoraServerConnection, inside a NetworkCallFrame: what
// the export ReadHalvoraServerConfig answers (see server_config_probe.h).
std::string ReadHalvoraServerConfig(std::string_view address, std::string_view port,
                                    std::string_view password);

// The port and protocol of a "WebAccess" option: "UseSSL" true (-1 as an
// integer) means "HttpsPort", anything else "HttpPort". Raises when a value
// is not a number; the outputs then keep what was read before.
void ReadWebAccessOption(const PacketPtr& option, int32_t& port, bool& ssl);

}  // namespace vt

#endif  // VT_INSTALLER_HALVORA_SERVER_CONNECTION_H_
