/*
 * On Windows the server comes only from VT_WEBAPP_TEST_SERVER. Settings are values under
 * kPrepwrightSettingsKey in the 64-bit registry view. The certificate hash is stored as a string,
 * and the other settings are parsed to int32 and stored as a DWORD. The destructor deletes the
 * value again.
 */
#include <memory>

#include "installer/prepwright.h"
#include "installer/web_probe_settings.h"
#include "platform/environment.h"
#include "platform/registry.h"
#include "tests/installer/web_app_server.h"

namespace vt {
namespace {

const char* ValueName(ProbeSetting which) {
  switch (which) {
    case ProbeSetting::kCertificateSha256:
      return "WebAppCertificateSHA256";
    case ProbeSetting::kTimeoutMs:
      return "WebAppTimeout";
    case ProbeSetting::kMaxBody:
    default:
      return "WebAppMaxBodySize";
  }
}

// The key is opened or created anew on every use, always in the 64-bit view.
std::unique_ptr<RegistryKey> SettingsKey() {
  return RegistryKey::Create(RegistryHive::kLocalMachine, kPrepwrightSettingsKey,
                             RegistryView::k64);
}

}  // namespace

// A Windows program cannot start the script; the Wine test script does.
bool SharedWebAppServer(WebAppServer& server, std::string& why_not) {
  const auto line = GetEnv("VT_WEBAPP_TEST_SERVER");
  if (!line) {
    why_not = "VT_WEBAPP_TEST_SERVER is not set (tests/wine/web_probe.sh sets it)";
    return false;
  }
  if (!ParseWebAppServerLine(*line, server)) {
    why_not = "unreadable server line: " + *line;
    return false;
  }
  return true;
}

ScopedProbeSetting::ScopedProbeSetting(ProbeSetting which, const std::string& value)
    : which_(which) {
  const auto key = SettingsKey();
  // Without the key nothing is written; the destructor tries the key again on its own.
  if (!key) return;
  if (which == ProbeSetting::kCertificateSha256) {
    key->WriteString(ValueName(which), value);
  } else {
    int32_t number = 0;
    // A value that does not parse leaves number at 0, so 0 is written. A negative value such as
    // "-1" becomes 4294967295 through the cast.
    TryParseInt32(value, number);
    key->WriteDword(ValueName(which), static_cast<uint32_t>(number));
  }
}

ScopedProbeSetting::~ScopedProbeSetting() {
  if (const auto key = SettingsKey()) key->DeleteValue(ValueName(which_));
}

}  // namespace vt
