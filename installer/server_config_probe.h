// The server configuration probe behind ReadHalvoraServerConfig: resolves
// the address to IPv4, opens a client connection, logs in as "admin", asks
// for the server's version and its web access options, and answers a text
// of fields joined by '~':
//   11                         the address has no IPv4 address
//   -1                         no login took place (unreachable, dropped
//                              before the login, or a loopback address,
//                              where the local-user login is used instead)
//   8                          another client error while opening
//   9                          the hello was rejected (other generation)
//   <server's code>            the login was refused
//   10~<version>               logged in; version older than 9.0.0.0,
//                              unparsable, or not readable
//   0~<ip>~<version>~<port>~<http|https>
//
// Contracts on outside input: any address, port and password text, and
// anything the server sends, give one of the answers above; nothing raises
// but memory exhaustion. The password is never logged.
//
// Thread-safety: ReadServerConfig may be called from several threads at
// once, each with its own connection.
#ifndef VT_INSTALLER_SERVER_CONFIG_PROBE_H_
#define VT_INSTALLER_SERVER_CONFIG_PROBE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// First fields of the answer that are the probe's own.
enum ServerConfigCode : int32_t {
  kConfigRead = 0,
  kConfigNoLogin = -1,
  kConfigClientError = 8,
  kConfigHelloRejected = 9,
  kConfigOldVersion = 10,
  kConfigNotResolved = 11,
};

// The oldest server version that answers with the full configuration.
inline constexpr char kMinimumServerVersion[] = "9.0.0.0";

// What the probe asks of a connection (THalvoraServerConnection; fakes in
// tests). The probe calls Connect once, then the rest only when
// GetConnectionStatus answered 0, and Close last. Exceptions are allowed
// from every call; the probe maps them.
class ServerConfigConnection {
 public:
  virtual ~ServerConfigConnection() = default;
  virtual void Connect() = 0;
  // -1 until a login result or a connection error is known, then that.
  virtual int32_t GetConnectionStatus() = 0;
  virtual std::string GetServerVersion() = 0;
  // Port 0 and no SSL when the options cannot be read.
  virtual void GetWebAppServerConfig(int32_t& port, bool& ssl) = 0;
  virtual void Close() = 0;
};

using ServerConfigConnectionFactory = std::function<std::unique_ptr<ServerConfigConnection>(
    const std::string& address, const std::string& port, const std::string& password)>;

// A field as it goes into the answer: enclosed in double quotes, inner ones
// doubled, when it holds a space, a control character, '~' or '"'.
std::string QuoteResultField(std::string_view field);
std::string JoinResultFields(const std::vector<std::string>& fields);

// The probe over connections from the factory; the address is resolved with
// FirstIPv4Address first. The caller provides the frame (sockets, timers).
std::string ReadServerConfig(std::string_view address, std::string_view port,
                             std::string_view password,
                             const ServerConfigConnectionFactory& factory);

}  // namespace vt

#endif  // VT_INSTALLER_SERVER_CONFIG_PROBE_H_
