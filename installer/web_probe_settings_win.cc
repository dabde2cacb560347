/*
 * Reads the probe's HTTP settings from the Prepwright key under HKEY_LOCAL_MACHINE in the 64-bit
 * registry view. HttpSettings defaults are overridden by positive DWORD values and by a parsed
 * certificate fingerprint.
 */
#include <exception>
#include <memory>

#include "installer/web_probe_settings.h"
#include "platform/registry.h"

namespace vt {

HttpSettings WebProbeSettings() noexcept {
  HttpSettings settings;
  try {
    const auto key = RegistryKey::Open(RegistryHive::kLocalMachine, kPrepwrightSettingsKey, false,
                                       RegistryView::k64);
    // Without the key, every field keeps its default.
    if (!key) return settings;
    // Each value is read under its own try, so one failing read costs only that field and the
    // others are still read.
    auto dword = [&key](const char* name, auto& target) {
      try {
        const auto v = key->ReadDword(name);
        if (v && *v > 0) target = *v;
      } catch (const std::exception&) {
      }
    };
    dword("WebAppTimeout", settings.total_timeout_ms);
    dword("WebAppConnectTimeout", settings.connect_timeout_ms);
    dword("WebAppMaxBodySize", settings.max_body_bytes);
    try {
      if (const auto pin = key->ReadString("WebAppCertificateSHA256"))
        settings.pinned_sha256 = ParseSha256Fingerprint(*pin);
    } catch (const std::exception&) {
    }
  } catch (const std::exception&) {
  }
  return settings;
}

}  // namespace vt
