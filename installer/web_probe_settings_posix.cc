/*
 * Builds the probe's HTTP settings from environment variables. Each field starts at its
 * HttpSettings default and changes only when its variable is present: numbers must parse as a
 * positive 32-bit integer, while the fingerprint and the CA file are taken as given.
 */
#include <exception>

#include "installer/prepwright.h"
#include "installer/web_probe_settings.h"
#include "platform/environment.h"

namespace vt {
namespace {

template <typename T>
void Number(const char* name, T& target) {
  const auto text = GetEnv(name);
  int32_t v = 0;
  // Zero, negative or unparsable text leaves the target untouched, so "0" or "-5" keep the
  // default.
  if (text && TryParseInt32(*text, v) && v > 0) target = static_cast<T>(v);
}

}  // namespace

HttpSettings WebProbeSettings() noexcept {
  HttpSettings settings;
  // A throw stops the remaining overrides, but fields already set are kept.
  try {
    Number("VT_WEBAPP_TIMEOUT_MS", settings.total_timeout_ms);
    Number("VT_WEBAPP_CONNECT_TIMEOUT_MS", settings.connect_timeout_ms);
    Number("VT_WEBAPP_MAX_BODY", settings.max_body_bytes);
    if (const auto pin = GetEnv("VT_WEBAPP_CERT_SHA256"))
      settings.pinned_sha256 = ParseSha256Fingerprint(*pin);
    if (const auto ca = GetEnv("VT_WEBAPP_CA_FILE")) settings.ca_file = *ca;
  } catch (const std::exception&) {
  }
  return settings;
}

}  // namespace vt
