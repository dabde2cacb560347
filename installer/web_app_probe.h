// The web application probe: is the monitoring server's web application of
// interface version 9 or later served under a base address? It reads the
// application's api description (base address + "/hvapi/api.json", appended
// as given: a trailing '/' makes a doubled one) without authentication.
//
// The description is outside input: any body, however malformed, ends in one
// of the codes below, never in an exception.
//
// Thread-safety: CheckHalvoraWebAppServerConnection may run on several
// threads at once; a THalvoraWebAppConnection is used by one thread.
#ifndef VT_INSTALLER_WEB_APP_PROBE_H_
#define VT_INSTALLER_WEB_APP_PROBE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "installer/json_client.h"
#include "platform/secret_string.h"

namespace vt {

inline constexpr char kWebAppApiPath[] = "/hvapi/api.json";
inline constexpr char kWebAppName[] = "hvSrv";

enum WebAppCheck : int32_t {
  kWebAppSuitable = 0,      // "hvSrv", version 9 or later
  kWebAppNotFetched = 1,    // no status 200 with a JSON document: connection, TLS or HTTP failure
  kWebAppBadVersion = 2,    // the version does not parse or is below 9
  kWebAppOtherProgram = 4,  // the first non-empty name is not "hvSrv" (or there is none)
};

class THalvoraWebAppConnection : public TJSONClient {
 public:
  // The user and password are kept for the caller's sake only: nothing
  // sends or logs them.
  THalvoraWebAppConnection(std::string_view url, std::string_view user, std::string_view password,
                           HttpSettings settings);
  ~THalvoraWebAppConnection() override;

  // The description's "api" elements; false when it could not be fetched.
  bool GetApi(std::vector<Variant>& api);

 private:
  std::string url_;
  std::string user_;
  SecretString password_;
};

// The elements of the description's "api" array (none when it is missing or
// not an array).
std::vector<Variant> ApiOfDescription(const PacketPtr& description);
// The first non-empty "name" of the elements, or "".
std::string GetApiName(const std::vector<Variant>& api);
// The first non-empty "ver", parsed (at least three numbers); false when
// there is none or it does not parse.
bool GetApiVer(const std::vector<Variant>& api, std::string& ver, int32_t& major, int32_t& minor,
               int32_t& build);
// Code 0, 2 or 4 for the elements of a fetched description.
int32_t JudgeWebAppApi(const std::vector<Variant>& api);

// The probe behind the export, in UTF-8, with the administrator's settings.
int32_t CheckHalvoraWebAppServerConnection(std::string_view url, std::string_view user,
                                           std::string_view password);

}  // namespace vt

#endif  // VT_INSTALLER_WEB_APP_PROBE_H_
