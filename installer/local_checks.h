// The operating system's half of the local checks (local_checks_win.cc,
// local_checks_posix.cc). Internal to the installer library.
//
// Thread-safety: every function may be called from any thread at once.
#ifndef VT_INSTALLER_LOCAL_CHECKS_H_
#define VT_INSTALLER_LOCAL_CHECKS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace vt {

// Whether a row of the IPv4 TCP table listens on the port. A table that
// cannot be read has no rows.
bool IsTcpPortListening(int32_t port);

// Whether the monitoring server's service runs or is starting; see
// HVServerServiceRunning in prepwright.h for what that means per system.
bool MonitoringServiceRunning();

// The official name of the local host and its first IPv4 address in dotted
// form; both empty when the name cannot be read or resolved, the address
// empty when the name resolves to no IPv4 address.
void LocalHostNameAndAddress(std::string& official_name, std::string& address);

// The first IPv4 address of a host name or address text in dotted form, by
// the system's IPv4 host look-up; empty when it has none (no such name, or
// only IPv6 addresses, or an IPv6 literal such as "::1"). On Windows the
// caller holds Windows Sockets started.
std::string FirstIPv4Address(std::string_view host);

}  // namespace vt

#endif  // VT_INSTALLER_LOCAL_CHECKS_H_
