#include "installer/server_config_probe.h"

#include <exception>

#include "common/lib/app_exception.h"
#include "installer/guarded_call.h"
#include "installer/local_checks.h"
#include "installer/prepwright.h"
#include "platform/debug_output.h"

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

// Runs one step; false when it raised. The failure is reported like any
// exception a component catches.
template <typename Fn>
bool Step(const char* step, Fn&& fn) {
  return GuardedCall("ReadHalvoraServerConfig", step, false, [&fn] {
    fn();
    return true;
  });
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
  if (resolved.empty()) return JoinResultFields({std::to_string(scfNotResolved)});

  std::unique_ptr<ServerConfigConnection> connection;
  if (!Step("create",
            [&] { connection = factory(resolved, std::string(port), std::string(password)); }) ||
      !connection)
    return JoinResultFields({std::to_string(scfClientError)});

  std::vector<std::string> fields;
  int32_t status = scfNoLogin;
  // Anything but a client error while opening (those are the connection's
  // codes 8 and 9) counts as one too: a server's exception during the login,
  // say.
  if (!Step("connect", [&] {
        connection->Connect();
        status = connection->GetConnectionStatus();
      }))
    status = scfClientError;

  if (status != 0) {
    fields.push_back(std::to_string(status));
  } else {
    // A version that cannot be had (the connection dropping right after the
    // login) answers like an unparsable one.
    std::string version;
    Step("version", [&] { version = connection->GetServerVersion(); });
    const int32_t order = CompareVersion(version, kMinimumServerVersion);
    if (order == -1 || order == 2) {
      fields = {std::to_string(scfOldVersion), version};
    } else {
      int32_t web_port = 0;
      bool ssl = false;
      Step("web access", [&] { connection->GetWebAppServerConfig(web_port, ssl); });
      fields = {std::to_string(scfConfigRead), resolved, version, std::to_string(web_port),
                ssl ? "https" : "http"};
    }
    Step("close", [&] { connection->Close(); });
  }
  connection.reset();
  return JoinResultFields(fields);
}

}  // namespace vt
