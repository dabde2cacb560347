// What this machine's registry says about the local monitoring server: its
// port and the local access credential that the local-user login presents.
//
// Both are read from HKEY_LOCAL_MACHINE in the 64-bit view, so that a 32-bit
// program sees the 64-bit server's settings. The credential is protected for
// the machine (platform/data_protection.h) and holds UTF-16 text.
//
// Failures never leave these functions: a missing key or value, a value of
// the wrong kind or a credential that cannot be decrypted give the default
// (12009, or the empty text).
//
// Thread-safety: plain functions; any thread.
#ifndef VT_SERVER_CLIENT_SERVER_SETTINGS_H_
#define VT_SERVER_CLIENT_SERVER_SETTINGS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/secret_string.h"

namespace vt {

constexpr int32_t kDefaultServerPort = 12009;
constexpr char kServerConfigurationKey[] =
    "SOFTWARE\\Morvex\\Halvora\\15\\HVServer\\Options\\ServerConfiguration";
constexpr char kServerPortValue[] = "Port";
constexpr char kServerKey[] = "Software\\Morvex\\Halvora\\15\\HVServer";
constexpr char kLocalAccessValue[] = "lacu";

// The port text of the value as a port number, or 0 when it is none (not a
// whole decimal number, or outside 1..65535).
int32_t ParsePortText(std::string_view text);

// The value "Port" (text, or a number), else 12009.
int32_t RegistryServerPort();

// The local access credential as UTF-8 text; empty when it cannot be had.
// Every copy made on the way is wiped.
SecretString ReadLocalAccessCredential();

}  // namespace vt

#endif  // VT_SERVER_CLIENT_SERVER_SETTINGS_H_
