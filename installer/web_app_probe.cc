/*
 * Fetches the web application's description as JSON from the base address plus the api path,
 * collects the elements of its "api" array, and judges them by the first non-empty name and
 * version among those elements. Each reading step catches std::exception and falls back to an
 * empty result, so a malformed body ends in a code rather than an exception. Only status 200 with
 * a parsed document counts as fetched. The user and password are stored in the connection but are
 * not used by these functions.
 */
#include "installer/web_app_probe.h"

#include <exception>

#include "installer/prepwright.h"
#include "installer/web_probe_settings.h"

namespace vt {
namespace {

// A member of one element as text; "" when the element is no object or the
// member holds something without a plain text form.
std::string MemberText(const Variant& element, std::string_view name) {
  try {
    const PacketPtr object = VarToPacket(element);
    if (!object) return {};
    const Variant value = object->GetProperty(name, Variant());
    // A member that is neither a string nor a number gives "", so FirstNonEmpty moves on to the
    // next element.
    if (!value.IsString() && !value.IsNumeric()) return {};
    return value.ToString();
  } catch (const std::exception&) {
    return {};
  }
}

std::string FirstNonEmpty(const std::vector<Variant>& api, std::string_view name) {
  for (const Variant& element : api) {
    std::string text = MemberText(element, name);
    if (!text.empty()) return text;
  }
  return {};
}

}  // namespace

THalvoraWebAppConnection::THalvoraWebAppConnection(std::string_view url, std::string_view user,
                                                   std::string_view password, HttpSettings settings)
    : TJSONClient(std::move(settings)), url_(url), user_(user), password_(password) {}

THalvoraWebAppConnection::~THalvoraWebAppConnection() = default;

bool THalvoraWebAppConnection::GetApi(std::vector<Variant>& api) {
  api.clear();
  TJSONClientResponse response;
  // A transport failure, any status other than 200, or a missing body ends as false with api left
  // empty.
  if (!Get(url_ + kWebAppApiPath, response) || response.Status != 200 || !response.Data)
    return false;
  api = ApiOfDescription(response.Data);
  return true;
}

std::vector<Variant> ApiOfDescription(const PacketPtr& description) {
  std::vector<Variant> api;
  if (!description) return api;
  try {
    const Variant value = description->GetProperty("api", Variant());
    const VarArray* elements = value.Array();
    if (!elements) return api;
    for (size_t i = 0; i < elements->Count(); ++i) api.push_back(elements->Get(i));
  } catch (const std::exception&) {
    api.clear();
  }
  return api;
}

std::string GetApiName(const std::vector<Variant>& api) { return FirstNonEmpty(api, "name"); }

bool GetApiVer(const std::vector<Variant>& api, std::string& ver, int32_t& major, int32_t& minor,
               int32_t& build) {
  ver = FirstNonEmpty(api, "ver");
  VersionNumbers numbers;
  const bool parsed = ParseVersion(ver, numbers);
  // The numbers are copied out even when parsing failed, so callers check the returned flag first,
  // as JudgeWebAppApi does.
  major = numbers[0];
  minor = numbers[1];
  build = numbers[2];
  return parsed;
}

int32_t JudgeWebAppApi(const std::vector<Variant>& api) {
  // A missing name also answers kWebAppOtherProgram before any version is read. With name "hvSrv",
  // a ver of "8.5.0" gives kWebAppBadVersion through major < 9, and "10.0.0" gives
  // kWebAppSuitable.
  if (GetApiName(api) != kWebAppName) return kWebAppOtherProgram;
  std::string ver;
  int32_t major = 0, minor = 0, build = 0;
  if (!GetApiVer(api, ver, major, minor, build) || major < 9) return kWebAppBadVersion;
  return kWebAppSuitable;
}

int32_t CheckHalvoraWebAppServerConnection(std::string_view url, std::string_view user,
                                           std::string_view password) {
  THalvoraWebAppConnection connection(url, user, password, WebProbeSettings());
  std::vector<Variant> api;
  if (!connection.GetApi(api)) return kWebAppNotFetched;
  return JudgeWebAppApi(api);
}

}  // namespace vt
