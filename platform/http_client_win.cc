// WinHTTP, synchronous. Its time-outs are per operation, so the total bound
// is kept here: every blocking call gets what is left of it as its own
// time-out, and the body loop stops at the deadline.
#include <windows.h>
// windows.h first: the WinHTTP and BCrypt headers use its types.
#include <bcrypt.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "platform/http_client.h"
#include "platform/scoped_handle.h"
#include "platform/text.h"

namespace vt {
namespace {

// Lets ScopedHandle close session, connection and request handles; nullptr is what the WinHTTP
// open calls return on failure, so it means there is nothing to close.
struct InternetHandleTraits {
  using Handle = HINTERNET;
  static Handle Invalid() { return nullptr; }
  void Close(Handle h) const { ::WinHttpCloseHandle(h); }
};
using ScopedInternet = ScopedHandle<InternetHandleTraits>;

// Owns the certificate context from the server-certificate query, freeing it with
// CertFreeCertificateContext when the owner leaves scope.
struct CertContextTraits {
  using Handle = PCCERT_CONTEXT;
  static Handle Invalid() { return nullptr; }
  void Close(Handle h) const { ::CertFreeCertificateContext(h); }
};

using Clock = std::chrono::steady_clock;

// Status line and header lines together (Windows' own default).
constexpr DWORD kMaxResponseHead = 64 * 1024;

// Reads GetLastError, so it must run straight after the failing WinHTTP call, before any other
// call can overwrite the code; a time-out in step "send" gives "send: the time-out expired".
std::string WinHttpError(const char* step) {
  const DWORD code = ::GetLastError();
  if (code == ERROR_WINHTTP_TIMEOUT) return std::string(step) + ": the time-out expired";
  if (code == ERROR_WINHTTP_SECURE_FAILURE)
    return std::string(step) + ": the server's certificate is not trusted";
  return std::string(step) + ": WinHTTP error " + std::to_string(code);
}

// Opens a provider for each call, hashes the bytes into digest, and returns true only when every
// BCrypt step returned 0; the hash and provider are released on every path once opened.
bool Sha256(const BYTE* data, DWORD size, Sha256Digest& digest) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool done = false;
  if (::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) == 0) {
    // BCryptHashData takes a non-const pointer, hence the cast; BCryptFinishHash fails unless the
    // digest buffer has the 32-byte SHA-256 length.
    done = ::BCryptHashData(hash, const_cast<PUCHAR>(data), size, 0) == 0 &&
           ::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0) == 0;
    ::BCryptDestroyHash(hash);
  }
  ::BCryptCloseAlgorithmProvider(alg, 0);
  return done;
}

// The digest of the certificate the last connection presented; none over
// plain http.
std::optional<Sha256Digest> PresentedDigest(HINTERNET request) {
  PCCERT_CONTEXT cert = nullptr;
  DWORD size = sizeof(cert);
  // A failed query and a null context are treated alike: no certificate, so no digest.
  if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || !cert)
    return std::nullopt;
  // Frees the context on both later returns, including a hashing failure.
  const ScopedHandle<CertContextTraits> owned(cert);
  Sha256Digest digest{};
  // The digest covers the whole encoded certificate, so a pin names one certificate, not one key.
  if (!Sha256(cert->pbCertEncoded, cert->cbCertEncoded, digest)) return std::nullopt;
  return digest;
}

// A fixed end point on the steady clock, so wall-clock changes do not move it; Left feeds each
// blocking call its time-out, and Passed is checked between steps.
class Deadline {
 public:
  explicit Deadline(uint32_t ms) : end_(Clock::now() + std::chrono::milliseconds(ms)) {}
  // What is left, at least 1 ms (0 would mean "no time-out" to WinHTTP).
  int Left() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
    // With 40 ms left this gives 40; once the end is 5 ms past, -5 becomes 1, so the next call
    // expires almost at once instead of getting no limit; the upper clamp keeps the cast in range.
    return static_cast<int>(std::clamp<long long>(left, 1, INT32_MAX));
  }
  bool Passed() const { return Clock::now() >= end_; }

 private:
  Clock::time_point end_;
};

// Sets both the per-read and the wait-for-headers time-outs to what is left; it is called again
// before the send, the response wait and each data query, since time passes between them. False
// when either option cannot be set.
bool SetReceiveTimeout(HINTERNET request, const Deadline& deadline) {
  DWORD ms = static_cast<DWORD>(deadline.Left());
  return ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof(ms)) &&
         ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof(ms));
}

}  // namespace

HttpResponse HttpFetch(const HttpRequest& request, const HttpSettings& settings) {
  HttpResponse response;
  // At least 1 ms, so a setting of 0 still gives a deadline.
  const uint32_t total = std::max<uint32_t>(settings.total_timeout_ms, 1);
  const Deadline deadline(total);

  if (!IsSendableUrl(request.url)) {
    response.error = "not an http or https address";
    return response;
  }
  std::wstring url = Utf8ToWide(request.url);
  URL_COMPONENTS parts;
  std::memset(&parts, 0, sizeof(parts));
  parts.dwStructSize = sizeof(parts);
  // Lengths of -1 ask WinHttpCrackUrl for pointers into `url` instead of copies, so `url` must
  // stay alive while host and path are built.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (url.empty() || !::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
      (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) ||
      parts.dwHostNameLength == 0) {
    response.error = "not an http or https address";
    return response;
  }
  const bool https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath ? parts.lpszUrlPath : L"", parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  ScopedInternet session(::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    response.error = WinHttpError("open");
    return response;
  }
  // The connect time-out is held to the total: connect 30000 with total 10000 gives 10000. The
  // other phases get the whole total, narrowed later per call.
  const int connect_ms = static_cast<int>(std::min(settings.connect_timeout_ms, total));
  const int whole = static_cast<int>(std::min<uint32_t>(total, INT32_MAX));
  ::WinHttpSetTimeouts(session.get(), whole, connect_ms, whole, whole);
  // nPort is the address's explicit port or the scheme's default, as cracked.
  ScopedInternet connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) {
    response.error = WinHttpError("connect");
    return response;
  }
  const std::wstring method = Utf8ToWide(request.method);
  // ESCAPE_DISABLE sends the path as given, without WinHTTP escaping it.
  ScopedInternet req(
      ::WinHttpOpenRequest(connection.get(), method.c_str(), path.c_str(), nullptr,
                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                           (https ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE));
  if (!req) {
    response.error = WinHttpError("request");
    return response;
  }
  DWORD head_bound = kMaxResponseHead;
  ::WinHttpSetOption(req.get(), WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &head_bound,
                     sizeof(head_bound));
  // Redirects are followed, except from https to http; a negative max_redirects becomes 0.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  ::WinHttpSetOption(req.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
  DWORD redirects = static_cast<DWORD>(std::max(settings.max_redirects, 0));
  ::WinHttpSetOption(req.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects,
                     sizeof(redirects));
  if (settings.pinned_sha256) {
    // The system's verdict is set aside only for the certificate named by
    // its digest, which is compared before anything of the answer is used.
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                  SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    ::WinHttpSetOption(req.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags));
  }

  // Content-Type comes first, then each caller line, each converted from UTF-8 and ended with
  // CRLF.
  std::wstring headers;
  if (!request.content_type.empty())
    headers += L"Content-Type: " + Utf8ToWide(request.content_type) + L"\r\n";
  for (const std::string& line : request.headers) headers += Utf8ToWide(line) + L"\r\n";
  // Only POST and PUT send the body, whole in this one call (total length equals its size); other
  // methods send none even when a body is set.
  const bool with_body = request.method == "POST" || request.method == "PUT";
  const DWORD body_size = with_body ? static_cast<DWORD>(request.body.size()) : 0;
  if (!SetReceiveTimeout(req.get(), deadline) ||
      !::WinHttpSendRequest(
          req.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
          static_cast<DWORD>(headers.size()),
          with_body ? const_cast<char*>(request.body.data()) : nullptr, body_size, body_size, 0)) {
    response.error = WinHttpError("send");
    return response;
  }
  if (!SetReceiveTimeout(req.get(), deadline) || !::WinHttpReceiveResponse(req.get(), nullptr)) {
    response.error = WinHttpError("receive");
    return response;
  }
  // The pin is demanded for an https address and wherever a certificate
  // showed up (an http address redirected to https). Which scheme a redirect
  // chain ended on is not reliably reported (Wine tells neither), a
  // presented certificate is.
  if (settings.pinned_sha256 && (https || PresentedDigest(req.get())) &&
      PresentedDigest(req.get()) != settings.pinned_sha256) {
    response.error = "the server's certificate is not the one named in the settings";
    return response;
  }
  // A response that arrived after the total bound is still refused.
  if (deadline.Passed()) {
    response.error = "the time-out expired";
    return response;
  }

  // Windows refuses a response head past this size by itself; Wine's
  // WinHTTP does not, so it is measured here as well.
  DWORD head_size = 0;
  ::WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &head_size, WINHTTP_NO_HEADER_INDEX);
  // The size query with no buffer reports the length in bytes, so it is halved into characters:
  // 140000 bytes is 70000 characters, over 65536, refused.
  if (head_size / sizeof(wchar_t) > kMaxResponseHead) {
    response.error = "the response head is larger than the bound";
    return response;
  }
  DWORD status = 0;
  DWORD size = sizeof(status);
  if (!::WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    response.error = WinHttpError("status");
    return response;
  }
  response.status = static_cast<int32_t>(status);
  // A status text that does not fit fails the query and leaves status_text empty; size comes back
  // in bytes without the terminator.
  wchar_t text[256];
  size = sizeof(text);
  if (::WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX,
                            text, &size, WINHTTP_NO_HEADER_INDEX))
    response.status_text = WideToUtf8(std::wstring_view(text, size / sizeof(wchar_t)));

  // A HEAD answer has no body to read.
  if (request.method != "HEAD") {
    std::string& body = response.body;
    char buffer[16384];
    // Each pass checks the deadline, narrows the time-out, asks what is available and reads at
    // most 16384 bytes of it; every failure clears the body so no partial body is returned.
    for (;;) {
      if (deadline.Passed()) {
        response.error = "the time-out expired";
        body.clear();
        return response;
      }
      // Asking what is there first keeps a read from waiting for a full
      // buffer that a server dripping bytes would take hours to fill.
      DWORD available = 0, got = 0;
      if (!SetReceiveTimeout(req.get(), deadline) ||
          !::WinHttpQueryDataAvailable(req.get(), &available)) {
        response.error = WinHttpError("read");
        body.clear();
        return response;
      }
      // Nothing available means the body has ended.
      if (available == 0) break;
      if (!::WinHttpReadData(req.get(), buffer, std::min<DWORD>(available, sizeof(buffer)), &got)) {
        response.error = WinHttpError("read");
        body.clear();
        return response;
      }
      if (got == 0) break;
      // Room left is max minus the size held, with min keeping the subtraction from wrapping: max
      // 100000, held 95000, got 8000 leaves 5000, so the read is refused.
      if (got > settings.max_body_bytes - std::min(settings.max_body_bytes, body.size())) {
        response.error = "the response body is larger than the bound";
        body.clear();
        return response;
      }
      body.append(buffer, got);
    }
  }
  // ok is set only after the whole body was read, or at once for HEAD.
  response.ok = true;
  return response;
}

}  // namespace vt
