// A small JSON-over-HTTP client: one HTTP exchange per request (platform/
// http_client.h), the body sent as UTF-8 JSON and the answer read back as a
// packet. Every request carries the content type kJsonContentType and the
// header lines of kJsonRequestHeaders byte for byte.
//
// Thread-safety: one request at a time per object; objects are independent.
// Never throws for anything the peer does (a failure shows in the response);
// only memory exhaustion raises.
#ifndef VT_INSTALLER_JSON_CLIENT_H_
#define VT_INSTALLER_JSON_CLIENT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "packets/packet.h"
#include "platform/http_client.h"

namespace vt {

inline constexpr char kJsonContentType[] = "application/json; charset=utf-8";
inline constexpr const char* kJsonRequestHeaders[] = {
    "Connection: keep-alive", "Cache-control: no-cache", "Accept-Charset: utf-8"};

struct TJSONClientResponse {
  int32_t Status = -1;     // -1 until a status line arrives
  std::string StatusText;  // the reason phrase, or why no status arrived
  // The body read as JSON; null for HEAD, on failure, for an empty body and
  // for a body that is no JSON document.
  PacketPtr Data;
};

enum JsonMethod : int { kHttpGet = 0, kHttpPut = 1, kHttpPost = 2, kHttpDelete = 3, kHttpHead = 4 };

class TJSONClient {
 public:
  explicit TJSONClient(HttpSettings settings) : settings_(std::move(settings)) {}
  virtual ~TJSONClient() = default;

  // Each returns whether the response is successful: status 200 or 201.
  bool Post(std::string_view url, const PacketPtr& data, TJSONClientResponse& response);
  bool Put(std::string_view url, const PacketPtr& data, TJSONClientResponse& response);
  bool Get(std::string_view url, TJSONClientResponse& response);
  bool Head(std::string_view url, TJSONClientResponse& response);
  bool Delete(std::string_view url, TJSONClientResponse& response);

  static bool IsSuccessful(const TJSONClientResponse& response) {
    return response.Status == 200 || response.Status == 201;
  }

 protected:
  // Resets `response`, performs the request and fills it in.
  virtual void Request(std::string_view url, std::string_view body, TJSONClientResponse& response,
                       JsonMethod method);

 private:
  HttpSettings settings_;
};

}  // namespace vt

#endif  // VT_INSTALLER_JSON_CLIENT_H_
