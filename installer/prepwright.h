// The local checks behind the installer library's exports, in UTF-8: is a
// TCP port free, does a process run, does the monitoring server's service
// run, what is this machine's host name, how do two version texts compare.
// The C entry points that a setup program calls (prepwright_exports.h)
// convert their ANSI arguments and hand them to these functions.
//
// Contracts on outside input: every function accepts any byte string,
// malformed or huge, and answers with its documented failure value instead
// of throwing for bad input. Only memory exhaustion can raise.
//
// Thread-safety: every function may be called from any thread at once; none
// keeps state between calls.
#ifndef VT_INSTALLER_PREPWRIGHT_H_
#define VT_INSTALLER_PREPWRIGHT_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vt {

// The Windows service of the monitoring server.
inline constexpr char kMonitoringServiceName[] = "HVServerSvc";

// The four numbers of a version text, unused trailing ones 0.
using VersionNumbers = std::array<int32_t, 4>;

// Three or four numbers separated by '.' (line breaks separate too; empty
// pieces are dropped, so "9..0.1" is 9.0.1). The first three pieces must be
// 32-bit decimal integers (an optional sign, then digits, nothing else); a
// fourth that is not one counts as 0; pieces after the fourth are ignored.
// On failure the numbers converted before the bad piece keep their values,
// the rest are 0.
bool ParseVersion(std::string_view text, VersionNumbers& numbers);

// -1 when a is older than b, 0 when equal (9.0.0 equals 9.0.0.0), 1 when
// newer, 2 when either text does not parse.
int32_t CompareVersion(std::string_view a, std::string_view b);

// Codes of CheckServerPort.
enum ServerPortCheck : int32_t {
  kPortFree = 0,        // nothing listens there (also when the table cannot be read)
  kPortNotANumber = 1,  // the text is not a 32-bit decimal integer
  kPortReserved = 2,    // 1 or 79
  kPortInUse = 3,       // a socket listens there (IPv4)
  kPortOutOfRange = 4,  // below 1
};
// There is no upper bound: a number above 65535 never matches a listener.
int32_t CheckServerPort(std::string_view port_text);

// 1 when the image path of a process that the caller may inspect contains
// name as a case-sensitive substring; 0 otherwise, always for an empty name.
int32_t ProcessExists(std::string_view name);

// 1 when the monitoring server's service runs or is starting, else 0 (also
// when it is missing or cannot be queried).
// Windows: the service "HVServerSvc" through the service control manager,
// read-only; running (4) or start pending (2) answer 1.
// Linux has no service manager that every machine runs: a process whose
// command name is "HVServerSvc" counts as the running service, unless it is
// stopped by a signal (the counterpart of a paused service) or has ended.
int32_t HVServerServiceRunning();

// The local host's official name when it has a domain part, else its first
// IPv4 address in dotted form; empty when the name cannot be resolved.
std::string GetHostName();

// The rule of GetHostName over a resolved official name and first address.
std::string ChooseHostText(std::string_view official_name, std::string_view address);

// Strict 32-bit decimal: an optional '+' or '-', then at least one digit,
// nothing else, within range.
bool TryParseInt32(std::string_view text, int32_t& value);

}  // namespace vt

#endif  // VT_INSTALLER_PREPWRIGHT_H_
