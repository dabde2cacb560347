// libcurl, with OpenSSL underneath (Debian's libcurl4-openssl-dev): the
// certificate pin needs OpenSSL's verification hook.
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/http_client.h"
#include "platform/text.h"

namespace vt {
namespace {

// These deleters let unique_ptr free the easy handle and the header list on every return path.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Shared by the body and header callbacks of one transfer; too_large tells a stop at the bound
// apart from other write errors.
struct Transfer {
  HttpResponse* response;
  size_t max_body;
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Compares with the room left, so the subtraction cannot wrap: with a 10-byte bound and 8 bytes
  // held, a 3-byte chunk is refused.
  if (n > t->max_body - std::min(t->max_body, t->response->body.size())) {
    t->too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  t->response->body.append(data, n);
  return n;
}

// Every response of a redirect chain starts with its status line; the last
// one's reason phrase stays.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  // Only status lines reset the phrase and the body; other header lines pass through unchanged.
  if (line.size() > 5 && line.compare(0, 5, "HTTP/") == 0) {
    // "HTTP/1.1 200 OK\r\n": the phrase after the second space, without the line end.
    const size_t code = line.find(' ');
    const size_t phrase = code == std::string_view::npos ? code : line.find(' ', code + 1);
    std::string_view rest =
        phrase == std::string_view::npos ? std::string_view() : line.substr(phrase + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    t->response->status_text.assign(rest);
    t->response->body.clear();  // the body of a redirect answer is not the result
  }
  return n;
}

int VerifyPinned(X509_STORE_CTX* store, void* arg) {
  const auto* pin = static_cast<const Sha256Digest*>(arg);
  // Replaces OpenSSL's whole chain check: only the leaf certificate's SHA-256 is compared with the
  // pin.
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (leaf && X509_digest(leaf, EVP_sha256(), md, &length) == 1 && length == pin->size() &&
      std::memcmp(md, pin->data(), pin->size()) == 0)
    return 1;
  // The error code lets libcurl report the refusal as a certificate problem.
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
  return 0;
}

// libcurl calls this with each new SSL_CTX; pin points at the copy in HttpFetch, which lives until
// the transfer ends.
CURLcode InstallPin(CURL*, void* ssl_ctx, void* pin) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), VerifyPinned, pin);
  return CURLE_OK;
}

void GlobalInit() {
  static std::once_flag once;
  // curl_global_init is not safe to run on several threads at once, so it runs exactly once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpResponse HttpFetch(const HttpRequest& request, const HttpSettings& settings) {
  HttpResponse response;
  if (!IsSendableUrl(request.url)) {
    response.error = "not an http or https address";
    return response;
  }
  GlobalInit();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    response.error = "the HTTP client cannot start";
    return response;
  }
  CURL* h = easy.get();
  Transfer transfer{&response, settings.max_body_bytes};
  char error[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, ListDeleter> headers;
  // curl_slist_append returns the list head, the same pointer once the list is non-empty;
  // releasing first keeps reset from freeing the live list. On null the old list stays owned.
  auto add_header = [&headers](const std::string& line) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l) {
      (void)headers.release();
      headers.reset(l);
    }
  };
  if (!request.content_type.empty()) add_header("Content-Type: " + request.content_type);
  for (const std::string& line : request.headers) add_header(line);

  // A total of 0 would mean no time-out to libcurl, so it becomes 1 ms; the connect time-out is
  // then capped by the total.
  const uint32_t total = std::max<uint32_t>(settings.total_timeout_ms, 1);
  // Only an https start forbids plain-http redirects; the scheme test ignores case.
  const bool https = AsciiLower(request.url.substr(0, 8)) == "https://";
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  // NOSIGNAL keeps libcurl from using signals for its time-outs, which matters when several
  // threads fetch at once.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // PATH_AS_IS sends dot segments in the path without merging them.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(settings.max_redirects));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(settings.connect_timeout_ms, total)));
  // The bound also goes to libcurl, which can then stop at once when the server announces a larger
  // length.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(std::min<size_t>(settings.max_body_bytes, INT64_MAX)));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // With a pin the host name is not compared, and the pin takes precedence over ca_file.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, settings.pinned_sha256 ? 0L : 2L);
  Sha256Digest pin{};
  if (settings.pinned_sha256) {
    pin = *settings.pinned_sha256;
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, InstallPin);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &pin);
  } else if (!settings.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file.c_str());
  }

  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST" || request.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // libcurl does not copy POSTFIELDS, so request.body must outlive the perform call below; PUT
    // sends the same body under the method name PUT.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
    if (request.method == "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
  } else if (request.method != "GET") {
    // DELETE and any other name go out as a custom method with no body.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status > 0)
    response.status = static_cast<int32_t>(status);
  if (rc == CURLE_OK) {
    response.ok = true;
  } else if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    response.error = "the response body is larger than the bound";
  } else {
    // When the error buffer stayed empty, the generic text for the code is used.
    response.error = error[0] ? error : curl_easy_strerror(rc);
  }
  // A failed exchange returns no body, not even a partial one.
  if (!response.ok) response.body.clear();
  return response;
}

}  // namespace vt
