/*
 * Every public verb serializes its packet (an empty body for a null one), hands it to Request with
 * its method and reports IsSuccessful. Request builds an HttpRequest with the fixed content type
 * and headers, sends it with HttpFetch using the object's settings, copies the status and its
 * text, and parses the body as JSON only when a document can be expected.
 */
#include "installer/json_client.h"

#include <exception>

#include "packets/packet_json.h"

namespace vt {
namespace {

// Any value outside the enum is sent as GET.
const char* MethodName(JsonMethod method) {
  switch (method) {
    case kHttpPut:
      return "PUT";
    case kHttpPost:
      return "POST";
    case kHttpDelete:
      return "DELETE";
    case kHttpHead:
      return "HEAD";
    case kHttpGet:
    default:
      return "GET";
  }
}

}  // namespace

void TJSONClient::Request(std::string_view url, std::string_view body,
                          TJSONClientResponse& response, JsonMethod method) {
  // The reset ensures that no Data or status from an earlier call on the same response survives.
  response = TJSONClientResponse();
  HttpRequest request;
  request.method = MethodName(method);
  request.url = std::string(url);
  request.content_type = kJsonContentType;
  request.headers.assign(std::begin(kJsonRequestHeaders), std::end(kJsonRequestHeaders));
  request.body = std::string(body);

  const HttpResponse answer = HttpFetch(request, settings_);
  response.Status = answer.status;
  // A negative status means that no status line arrived, so the fetch error text stands in for the
  // reason phrase.
  response.StatusText = answer.status < 0 ? answer.error : answer.status_text;
  // The body is not parsed when the fetch failed, for HEAD, or when it is empty, so Data stays
  // null.
  if (!answer.ok || method == kHttpHead || answer.body.empty()) return;
  try {
    response.Data = PacketFromJSON(answer.body);
  } catch (const std::exception&) {
    // Not JSON: the answer carries no document, the status stays as it came.
  }
}

bool TJSONClient::Post(std::string_view url, const PacketPtr& data, TJSONClientResponse& response) {
  // A null packet sends an empty body rather than a JSON null.
  Request(url, data ? PacketAsJSON(data) : std::string(), response, kHttpPost);
  return IsSuccessful(response);
}

bool TJSONClient::Put(std::string_view url, const PacketPtr& data, TJSONClientResponse& response) {
  Request(url, data ? PacketAsJSON(data) : std::string(), response, kHttpPut);
  return IsSuccessful(response);
}

bool TJSONClient::Get(std::string_view url, TJSONClientResponse& response) {
  Request(url, {}, response, kHttpGet);
  return IsSuccessful(response);
}

bool TJSONClient::Head(std::string_view url, TJSONClientResponse& response) {
  Request(url, {}, response, kHttpHead);
  return IsSuccessful(response);
}

bool TJSONClient::Delete(std::string_view url, TJSONClientResponse& response) {
  Request(url, {}, response, kHttpDelete);
  return IsSuccessful(response);
}

}  // namespace vt
