/*
 * Wraps one monitoring-server client for a configuration probe. The constructor makes the client
 * and stores the "admin" user name and the password. Connect installs the login handler and opens
 * the connection. The handler logs in at most once per object and keeps the status and the token.
 * The query methods read the server information and the "WebAccess" option, and the destructor
 * closes the connection and finalizes the client. ReadHalvoraServerConfig runs the shared probe
 * inside a NetworkCallFrame and builds one connection per call through its factory.
 */
#include "installer/halvora_server_connection.h"

#include <exception>
#include <memory>

#include "client/client_errors.h"
#include "installer/network_frame.h"
#include "platform/debug_output.h"
#include "server_client/halvora_interfaces.h"

namespace vt {
namespace {

constexpr char kUserName[] = "admin";

}  // namespace

THalvoraServerConnection::THalvoraServerConnection(const std::string& address,
                                                   const std::string& port,
                                                   const std::string& password,
                                                   uint32_t time_out_ms) {
  try {
    client_ = NewHalvoraClient(address, port, time_out_ms, /*make_current=*/false,
                               /*sync_reconnect=*/false, /*no_collector=*/false);
    username_ = kUserName;
    password_.Assign(password);
  } catch (...) {
    client_ = nullptr;
    username_.clear();
    password_.clear();
  }
}

THalvoraServerConnection::~THalvoraServerConnection() {
  try {
    // Close can raise through the client, and a destructor must not let that escape.
    Close();
  } catch (...) {
  }
  if (client_) {
    // Nothing of the client may outlive the call: its deferred close and its
    // threads end here rather than on a timer.
    try {
      // The handler lambda captures this, so it is cleared before Finalize and cannot run against
      // an object being destroyed.
      client_->SetOnAuthenticateNeeded(nullptr);
      client_->Finalize();
    } catch (...) {
    }
  }
}

void THalvoraServerConnection::Connect() {
  if (!IsReady()) return;
  client_->SetOnAuthenticateNeeded([this](IHVClient& sender, bool& authenticated) {
    OnAuthenticateNeeded(sender, authenticated);
  });
  client_->SetAutoReconnect(true);
  try {
    client_->Open(false);
  } catch (const EClientError& e) {
    // Other exception types propagate; when nothing sets it, the status stays -1.
    login_code_ = e.CC() == kCcHelloRefused ? kConfigHelloRejected : kConfigClientError;
  }
}

void THalvoraServerConnection::OnAuthenticateNeeded(IHVClient& sender, bool& authenticated) {
  // One call, one password: a reconnection within the call (the connection
  // dropped after the login) does not send it again.
  if (password_sent_) {
    authenticated = false;
    return;
  }
  password_sent_ = true;
  // Cleared first so that a failed login keeps no token from before.
  token_.clear();
  std::string token;
  try {
    login_code_ = sender.Login(username_, password_.str(), token);
  } catch (...) {
    // The partial token is wiped before the exception leaves, so it does not linger in released
    // memory.
    SecureWipe(token);
    throw;
  }
  token_ = SecretString(std::move(token));
  // Only a login code of 0 counts as authenticated; any other code stays as the status.
  authenticated = login_code_ == 0;
}

bool THalvoraServerConnection::IsAuthenticated() { return IsReady() && client_->IsAuthenticated(); }

std::string THalvoraServerConnection::GetServerVersion() {
  if (!IsReady()) return {};
  PacketPtr reply = client_->ServerInformation();
  if (!reply) throw EClientException("No server information");
  PacketPtr info = reply->GetPacket(0);
  // A missing "Version" property falls back to the empty Variant default and so gives empty text.
  return info ? info->GetProperty("Version", Variant("")).ToString() : std::string();
}

void THalvoraServerConnection::GetWebAppServerConfig(int32_t& port, bool& ssl) {
  // Reset before any check, so every early return and every caught exception leaves port 0 and no
  // SSL.
  port = 0;
  ssl = false;
  if (!IsReady()) return;
  try {
    RefPtr<TCustomRemoteClient> remote = client_->RemoteClient();
    RefPtr<IGlobalOptions> options = remote ? remote->Get<IGlobalOptions>() : nullptr;
    if (options) ReadWebAccessOption(options->GetOption("WebAccess"), port, ssl);
  } catch (const std::exception& e) {
    DebugOutput(e.what());
  } catch (...) {
    DebugOutput("GetWebAppServerConfig: unknown exception");
  }
}

void THalvoraServerConnection::Close() {
  if (IsReady()) client_->Close(true);
}

std::string ReadHalvoraServerConfig(std::string_view address, std::string_view port,
                                    std::string_view password) {
  // The frame is destroyed only after ReadServerConfig returns, so the runtime exists for the
  // whole probe.
  NetworkCallFrame frame;
  return ReadServerConfig(address, port, password,
                          [](const std::string& a, const std::string& p, const std::string& pw) {
                            // Built with the default time-out of 0, that is, the client's own
                            // request time-out.
                            return std::make_unique<THalvoraServerConnection>(a, p, pw);
                          });
}

void ReadWebAccessOption(const PacketPtr& option, int32_t& port, bool& ssl) {
  if (!option) return;
  if (option->GetProperty("UseSSL", Variant()).ToInt32() == -1) {
    ssl = true;
    port = option->GetProperty("HttpsPort", Variant()).ToInt32();
  } else {
    port = option->GetProperty("HttpPort", Variant()).ToInt32();
  }
}

}  // namespace vt
