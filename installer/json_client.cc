#include "installer/json_client.h"

#include <exception>

#include "packets/packet_json.h"

namespace vt {
namespace {

const char* MethodName(TJSONMethod method) {
  switch (method) {
    case jmPut:
      return "PUT";
    case jmPost:
      return "POST";
    case jmDelete:
      return "DELETE";
    case jmHead:
      return "HEAD";
    case jmGet:
    default:
      return "GET";
  }
}

}  // namespace

void TJSONClient::Request(std::string_view url, std::string_view body,
                          TJSONClientResponse& response, TJSONMethod method) {
  response = TJSONClientResponse();
  HttpRequest request;
  request.method = MethodName(method);
  request.url = std::string(url);
  request.content_type = kJsonContentType;
  request.headers.assign(std::begin(kJsonRequestHeaders), std::end(kJsonRequestHeaders));
  request.body = std::string(body);

  const HttpResponse answer = HttpFetch(request, settings_);
  response.Status = answer.status;
  response.StatusText = answer.status < 0 ? answer.error : answer.status_text;
  if (!answer.ok || method == jmHead || answer.body.empty()) return;
  try {
    response.Data = PacketFromJSON(answer.body);
  } catch (const std::exception&) {
    // Not JSON: the answer carries no document, the status stays as it came.
  }
}

bool TJSONClient::Post(std::string_view url, const PacketPtr& data, TJSONClientResponse& response) {
  Request(url, data ? PacketAsJSON(data) : std::string(), response, jmPost);
  return IsSuccessful(response);
}

bool TJSONClient::Put(std::string_view url, const PacketPtr& data, TJSONClientResponse& response) {
  Request(url, data ? PacketAsJSON(data) : std::string(), response, jmPut);
  return IsSuccessful(response);
}

bool TJSONClient::Get(std::string_view url, TJSONClientResponse& response) {
  Request(url, {}, response, jmGet);
  return IsSuccessful(response);
}

bool TJSONClient::Head(std::string_view url, TJSONClientResponse& response) {
  Request(url, {}, response, jmHead);
  return IsSuccessful(response);
}

bool TJSONClient::Delete(std::string_view url, TJSONClientResponse& response) {
  Request(url, {}, response, jmDelete);
  return IsSuccessful(response);
}

}  // namespace vt
