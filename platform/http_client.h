// One HTTP(S) exchange: a request out, the status and the body back. Windows
// uses WinHTTP, other systems libcurl; both follow redirects (at most
// HttpSettings::max_redirects, never from https down to http), verify the
// server's certificate and host name against the system's trust store, and
// stop at the total time-out and at the body bound.
//
// Trust beyond the system's store, for a server with a certificate of its
// own: `pinned_sha256` names the one certificate accepted (SHA-256 of its DER
// bytes; with it set no other certificate is accepted and the host name is
// not compared, since the administrator named that exact certificate);
// `ca_file` (libcurl only) replaces the system's store by a PEM file. There is
// no way to accept any certificate.
//
// Thread-safety: HttpFetch may run on several threads at once; it keeps no
// state between calls. It never throws for anything the network or the peer
// does: a failure is reported in the response (status -1 when no status line
// arrived, `error` says why). Only memory exhaustion raises.
#ifndef VT_PLATFORM_HTTP_CLIENT_H_
#define VT_PLATFORM_HTTP_CLIENT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

using Sha256Digest = std::array<uint8_t, 32>;

struct HttpSettings {
  uint32_t connect_timeout_ms = 10000;  // never longer than the total
  uint32_t total_timeout_ms = 30000;    // connect, redirects, headers and body together
  size_t max_body_bytes = size_t{16} << 20;
  int max_redirects = 10;
  std::optional<Sha256Digest> pinned_sha256;
  std::string ca_file;  // UTF-8 path; empty: the system's store
};

struct HttpRequest {
  std::string method = "GET";  // GET, PUT, POST, DELETE or HEAD
  std::string url;             // UTF-8, sent as given
  std::string content_type;    // empty: no Content-Type header
  // Further header lines without line ends, sent byte for byte.
  std::vector<std::string> headers;
  std::string body;  // sent for PUT and POST
};

struct HttpResponse {
  int32_t status = -1;      // of the last response in a redirect chain
  std::string status_text;  // reason phrase
  std::string body;         // empty for HEAD; cut at the bound (then ok is false)
  bool ok = false;          // the exchange completed (whatever the status)
  std::string error;        // why not, when !ok
};

HttpResponse HttpFetch(const HttpRequest& request, const HttpSettings& settings);

// Whether a URL may go on the wire as it is: no spaces, control characters
// or DEL (the two clients would otherwise each mend it their own way).
bool IsSendableUrl(std::string_view url);

// 64 hexadecimal digits, optionally grouped by ':' or spaces (the forms
// certificate viewers show); nullopt for anything else.
std::optional<Sha256Digest> ParseSha256Fingerprint(std::string_view text);

}  // namespace vt

#endif  // VT_PLATFORM_HTTP_CLIENT_H_
