// The web application stand-in (web_app_server.py) for the probe's tests,
// and the probe's settings as an administrator sets them
// (web_app_server_win.cc, web_app_server_posix.cc).
//
// The server is named by the environment variable VT_WEBAPP_TEST_SERVER,
// holding the line the script prints ("server PID HTTP HTTPS SHA256 CERT"):
// under Wine the script that runs the tests starts it. Natively, without the
// variable, the tests start it themselves.
#ifndef VT_TESTS_INSTALLER_WEB_APP_SERVER_H_
#define VT_TESTS_INSTALLER_WEB_APP_SERVER_H_

#include <cstdint>
#include <string>

namespace vt {

struct WebAppServer {
  uint16_t http_port = 0;
  uint16_t https_port = 0;
  std::string sha256;     // of the https certificate, upper-case hex
  std::string cert_file;  // its PEM file (a host path)
};

// Reads the line of an already running server.
bool ParseWebAppServerLine(const std::string& line, WebAppServer& server);
// The running server, started on first use where the platform can; false
// with a reason when there is none.
bool SharedWebAppServer(WebAppServer& server, std::string& why_not);

enum class ProbeSetting { kCertificateSha256, kTimeoutMs, kMaxBody };

// Sets one of the probe's settings for its lifetime (registry value of the
// library's key on Windows, environment variable elsewhere).
class ScopedProbeSetting {
 public:
  ScopedProbeSetting(ProbeSetting which, const std::string& value);
  ~ScopedProbeSetting();
  ScopedProbeSetting(const ScopedProbeSetting&) = delete;
  ScopedProbeSetting& operator=(const ScopedProbeSetting&) = delete;

 private:
  ProbeSetting which_;
};

}  // namespace vt

#endif  // VT_TESTS_INSTALLER_WEB_APP_SERVER_H_
