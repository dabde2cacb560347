#include "installer/server_config_probe.h"

#include "installer/guarded_call.h"
#include "installer/local_checks.h"
#include "installer/prepwright.h"
#include "platform/secret_string.h"

namespace vt {
namespace {

bool NeedsQuotes(std::string_view field) {
  for (size_t i = 0; i < field.size(); ++i) {
    const auto c = static_cast<unsigned char>(field[i]);
    if (c <= 0x20 || c == 0x7F || c == '~' || c == '"') return true;
    // U+0080..U+009F, the second block of control characters, in UTF-8.
    if (c == 0xC2 && i + 1 < field.size()) {
      const auto next = static_cast<unsigned char>(field[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// One step of the probe through the library's guard: a step that raises is
// reported like any failure of a call, with the password taken out of the
// message (a server may quote what it was sent). False when it raised.
template <typename Fn>
bool Step(const char* step, std::string_view password, Fn&& fn) {
  return GuardedCall("ReadHalvoraServerConfig", step, false,
                     [&] {
                       fn();
                       return true;
                     },
                     {password});
}

}  // namespace

std::string QuoteResultField(std::string_view field) {
  if (!NeedsQuotes(field)) return std::string(field);
  std::string quoted = "\"";
  for (const char c : field) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  quoted += '"';
  return quoted;
}

std::string JoinResultFields(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += '~';
    out += QuoteResultField(fields[i]);
  }
  return out;
}

std::string ReadServerConfig(std::string_view address, std::string_view port,
                             std::string_view password,
                             const ServerConfigConnectionFactory& factory) {
  const std::string resolved = FirstIPv4Address(address);
  if (resolved.empty()) return JoinResultFields({std::to_string(kConfigNotResolved)});

  const SecretString password_copy(password);
  const std::string_view secret = password_copy.view();
  std::unique_ptr<ServerConfigConnection> connection;
  if (!Step("create", secret,
            [&] { connection = factory(resolved, std::string(port), password_copy.str()); }) ||
      !connection)
    return JoinResultFields({std::to_string(kConfigClientError)});

  std::vector<std::string> fields;
  int32_t status = kConfigNoLogin;
  // Anything but a client error while opening (those are the connection's
  // codes 8 and 9) counts as one too: a server's exception during the login,
  // say.
  if (!Step("connect", secret, [&] {
        connection->Connect();
        status = connection->GetConnectionStatus();
      }))
    status = kConfigClientError;

  if (status != 0) {
    fields.push_back(std::to_string(status));
  } else {
    // A version that cannot be had (the connection dropping right after the
    // login) answers like an unparsable one.
    std::string version;
    Step("version", secret, [&] { version = connection->GetServerVersion(); });
    const int32_t order = CompareVersion(version, kMinimumServerVersion);
    if (order == -1 || order == 2) {
      fields = {std::to_string(kConfigOldVersion), version};
    } else {
      int32_t web_port = 0;
      bool ssl = false;
      Step("web access", secret, [&] { connection->GetWebAppServerConfig(web_port, ssl); });
      fields = {std::to_string(kConfigRead), resolved, version, std::to_string(web_port),
                ssl ? "https" : "http"};
    }
    Step("close", secret, [&] { connection->Close(); });
  }
  connection.reset();
  return JoinResultFields(fields);
}

}  // namespace vt
