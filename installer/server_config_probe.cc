#include "installer/server_config_probe.h"

#include <exception>

#include "client/request_secrets.h"
#include "common/lib/app_exception.h"
#include "common/lib/exceptions.h"
#include "installer/local_checks.h"
#include "installer/prepwright.h"
#include "platform/debug_output.h"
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

// Runs the steps of one probe; a step that raises is reported like any
// exception a component catches, with the message the exception brought and
// never an argument of the call: a server that quotes the password in its
// answer does not get it logged, raised on or counted.
class Steps {
 public:
  // `password` outlives the object.
  explicit Steps(std::string_view password) : password_(password) {}

  // False when the step raised (reported).
  template <typename Fn>
  bool Run(const char* step, Fn&& fn) {
    try {
      fn();
      return true;
    } catch (const std::exception& e) {
      Report(step, &e);
    } catch (...) {
      Report(step, nullptr);
    }
    return false;
  }

 private:
  void Report(const char* step, const std::exception* e) noexcept {
    try {
      if (!e) {
        DebugOutput(std::string("ReadHalvoraServerConfig ") + step + ": unknown exception");
        return;
      }
      const std::string what = HideSecrets(e->what(), {password_});
      if (what == e->what()) {
        HandleAppException(*e);
      } else {
        HandleAppException(Exception(what));
      }
      if (!AppExceptionProc.load())
        DebugOutput(std::string("ReadHalvoraServerConfig ") + step + ": " + what);
    } catch (...) {
    }
  }

  std::string_view password_;
};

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

  const SecretString password_copy(password);
  Steps steps(password_copy.view());
  std::unique_ptr<ServerConfigConnection> connection;
  if (!steps.Run("create",
                 [&] { connection = factory(resolved, std::string(port), password_copy.str()); }) ||
      !connection)
    return JoinResultFields({std::to_string(scfClientError)});

  std::vector<std::string> fields;
  int32_t status = scfNoLogin;
  // Anything but a client error while opening (those are the connection's
  // codes 8 and 9) counts as one too: a server's exception during the login,
  // say.
  if (!steps.Run("connect", [&] {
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
    steps.Run("version", [&] { version = connection->GetServerVersion(); });
    const int32_t order = CompareVersion(version, kMinimumServerVersion);
    if (order == -1 || order == 2) {
      fields = {std::to_string(scfOldVersion), version};
    } else {
      int32_t web_port = 0;
      bool ssl = false;
      steps.Run("web access", [&] { connection->GetWebAppServerConfig(web_port, ssl); });
      fields = {std::to_string(scfConfigRead), resolved, version, std::to_string(web_port),
                ssl ? "https" : "http"};
    }
    steps.Run("close", [&] { connection->Close(); });
  }
  connection.reset();
  return JoinResultFields(fields);
}

}  // namespace vt
