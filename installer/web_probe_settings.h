// Where an administrator tunes the web application probe's HTTP client
// (web_probe_settings_win.cc, web_probe_settings_posix.cc). Read at every
// probe, never while the library loads.
//
// Windows: values of HKEY_LOCAL_MACHINE\SOFTWARE\Morvex\Vistrel\Prepwright
// (the 64-bit view on 64-bit Windows, where an administrator's regedit
// writes):
//   "WebAppCertificateSHA256"  REG_SZ, the one server certificate accepted
//                              besides those Windows trusts (hex, ':' allowed)
//   "WebAppTimeout"            REG_DWORD, total time-out in ms
//   "WebAppConnectTimeout"     REG_DWORD, connect time-out in ms
//   "WebAppMaxBodySize"        REG_DWORD, bound of the body in bytes
// Elsewhere the environment variables VT_WEBAPP_CERT_SHA256,
// VT_WEBAPP_CA_FILE (a PEM file that replaces the system's CA bundle),
// VT_WEBAPP_TIMEOUT_MS, VT_WEBAPP_CONNECT_TIMEOUT_MS and VT_WEBAPP_MAX_BODY.
//
// A missing, empty or malformed value keeps the default (HttpSettings); a
// malformed fingerprint names no certificate, so a self-signed server stays
// refused. Zero time-outs or bounds count as missing.
//
// Thread-safety: may be called from any thread at once. Never throws.
#ifndef VT_INSTALLER_WEB_PROBE_SETTINGS_H_
#define VT_INSTALLER_WEB_PROBE_SETTINGS_H_

#include "platform/http_client.h"

namespace vt {

inline constexpr char kPrepwrightSettingsKey[] = "SOFTWARE\\Morvex\\Vistrel\\Prepwright";

HttpSettings WebProbeSettings() noexcept;

}  // namespace vt

#endif  // VT_INSTALLER_WEB_PROBE_SETTINGS_H_
