// The export frame: every entry point reads its arguments defensively,
// converts them from the ANSI code page, runs the check, converts a text
// result back and keeps it in the calling thread's buffer. Nothing thrown
// inside crosses into the setup program: an exception is reported to the
// exception hook (the debugger output without one) and the export answers
// its failure value.
#include "installer/prepwright_exports.h"

#include <optional>
#include <string>
#include <utility>

#include "installer/guarded_call.h"
#include "installer/halvora_server_connection.h"
#include "installer/prepwright.h"
#include "installer/prepwright_module.h"
#include "installer/result_text.h"
#include "installer/web_app_probe.h"
#include "platform/debug_output.h"
#include "platform/secret_string.h"
#include "platform/text.h"

namespace vt {
namespace {

// Null is the empty text; an argument longer than kMaxArgumentBytes is
// unusable (nullopt). The scan goes byte by byte and stops at the zero: the
// caller's buffer may end right after it.
std::optional<std::string> Argument(const char* ansi) {
  if (!ansi) return std::string();
  size_t n = 0;
  while (n <= kMaxArgumentBytes && ansi[n] != '\0') ++n;
  if (n > kMaxArgumentBytes) return std::nullopt;
  return AnsiToUtf8(std::string_view(ansi, n));
}

template <typename Fn, typename R>
R Guarded(const char* export_name, R failure, Fn&& fn) noexcept {
  PrepwrightFirstUse();
  return GuardedCall("Prepwright", export_name, failure, std::forward<Fn>(fn));
}

const char* KeepAnsi(ResultSlot slot, const std::string& utf8) {
  return KeepResultText(slot, Utf8ToAnsi(utf8));
}

}  // namespace
}  // namespace vt

extern "C" {

int32_t VT_STDCALL HVServerServiceRunning() {
  return vt::Guarded("HVServerServiceRunning", int32_t{0},
                     [] { return vt::HVServerServiceRunning(); });
}

int32_t VT_STDCALL ProcessExists(const char* name) {
  return vt::Guarded("ProcessExists", int32_t{0}, [name] {
    // No image path is anywhere near the bound, so an unusable name finds nothing.
    const auto text = vt::Argument(name);
    return text ? vt::ProcessExists(*text) : 0;
  });
}

int32_t VT_STDCALL CheckServerPort(const char* port) {
  return vt::Guarded("CheckServerPort", static_cast<int32_t>(vt::kPortFree), [port] {
    const auto text = vt::Argument(port);
    return text ? vt::CheckServerPort(*text) : static_cast<int32_t>(vt::kPortNotANumber);
  });
}

const char* VT_STDCALL GetHostName() {
  return vt::Guarded("GetHostName", static_cast<const char*>(""),
                     [] { return vt::KeepAnsi(vt::ResultSlot::kGetHostName, vt::GetHostName()); });
}

int32_t VT_STDCALL CompareVersion(const char* a, const char* b) {
  return vt::Guarded("CompareVersion", int32_t{2}, [a, b] {
    const auto ta = vt::Argument(a);
    const auto tb = vt::Argument(b);
    return ta && tb ? vt::CompareVersion(*ta, *tb) : 2;
  });
}

int32_t VT_STDCALL CheckHalvoraWebAppServerConnection(const char* url, const char* user,
                                                      const char* password) {
  return vt::Guarded("CheckHalvoraWebAppServerConnection",
                     static_cast<int32_t>(vt::kWebAppNotFetched), [url, user, password] {
                       // An address past the bound cannot be fetched; the
                       // credentials are never used, so theirs does not matter.
                       const auto u = vt::Argument(url);
                       if (!u) return static_cast<int32_t>(vt::kWebAppNotFetched);
                       const vt::SecretString pw(vt::Argument(password).value_or(std::string()));
                       return vt::CheckHalvoraWebAppServerConnection(
                           *u, vt::Argument(user).value_or(std::string()), pw.view());
                     });
}

const char* VT_STDCALL ReadHalvoraServerConfig(const char* address, const char* port,
                                               const char* password) {
  return vt::Guarded("ReadHalvoraServerConfig", static_cast<const char*>(""),
                     [address, port, password] {
                       const auto a = vt::Argument(address);
                       const auto p = vt::Argument(port);
                       auto pw = vt::Argument(password);
                       // The converted password goes when the call ends.
                       const vt::SecretString secret(pw ? std::move(*pw) : std::string());
                       // An address past the bound resolves to nothing; a
                       // port or password past it cannot be the server's.
                       std::string answer;
                       if (!a)
                         answer = std::to_string(vt::kConfigNotResolved);
                       else if (!p || !pw)
                         answer = std::to_string(vt::kConfigClientError);
                       else
                         answer = vt::ReadHalvoraServerConfig(*a, *p, secret.view());
                       return vt::KeepAnsi(vt::ResultSlot::kReadHalvoraServerConfig, answer);
                     });
}

}  // extern "C"
