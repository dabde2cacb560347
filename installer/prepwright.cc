/*
 * Parses text strictly and runs the local checks. TryParseInt32 is the one integer parser:
 * ParseVersion uses it on the pieces from VersionPieces, and CheckServerPort uses it on the port.
 * CompareVersion is built on ParseVersion. ProcessExists, HVServerServiceRunning and GetHostName
 * hand off to the process list and the system-specific local checks.
 */
#include "installer/prepwright.h"

#include <limits>
#include <vector>

#include "guard/process_utils.h"
#include "installer/local_checks.h"

namespace vt {
namespace {

// "9..0.1\r\n" gives "9", "0", "1": both the doubled dot and the trailing line break produce empty
// pieces that are dropped.
std::vector<std::string_view> VersionPieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.' || text[i] == '\r' || text[i] == '\n') {
      if (i > start) pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

}  // namespace

bool TryParseInt32(std::string_view text, int32_t& value) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  // An empty text or a bare sign fails.
  if (i == text.size()) return false;
  // Accumulate as a negative number so that the smallest value fits.
  const int64_t limit = negative ? -int64_t{std::numeric_limits<int32_t>::min()}
                                 : std::numeric_limits<int32_t>::max();
  // The limit is 2147483647, or 2147483648 after a '-'. Checking it after each digit keeps the
  // 64-bit value small, so "-2147483648" passes while "2147483648" fails.
  int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > limit) return false;
  }
  // Negating 2147483648 in 64 bits gives exactly the 32-bit minimum.
  value = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return true;
}

bool ParseVersion(std::string_view text, VersionNumbers& numbers) {
  numbers.fill(0);
  if (text.empty()) return false;
  const std::vector<std::string_view> pieces = VersionPieces(text);
  if (pieces.size() < 3) return false;
  for (size_t i = 0; i < 3; ++i) {
    if (!TryParseInt32(pieces[i], numbers[i])) return false;
  }
  // A fourth piece that does not parse still lets the version succeed, with 0 there.
  if (pieces.size() > 3 && !TryParseInt32(pieces[3], numbers[3])) numbers[3] = 0;
  return true;
}

int32_t CompareVersion(std::string_view a, std::string_view b) {
  VersionNumbers va, vb;
  if (!ParseVersion(a, va) || !ParseVersion(b, vb)) return 2;
  // "9.1.0" against "9.0.5" differs first at index 1, where 1 > 0, so the answer is 1.
  for (size_t i = 0; i < va.size(); ++i) {
    if (va[i] != vb[i]) return va[i] < vb[i] ? -1 : 1;
  }
  return 0;
}

int32_t CheckServerPort(std::string_view port_text) {
  int32_t port = 0;
  if (!TryParseInt32(port_text, port)) return kPortNotANumber;
  // The range is checked before the reserved ports, and the listener table is read only for the
  // remaining ports.
  if (port < 1) return kPortOutOfRange;
  if (port == 1 || port == 79) return kPortReserved;
  return IsTcpPortListening(port) ? kPortInUse : kPortFree;
}

int32_t ProcessExists(std::string_view name) {
  if (name.empty()) return 0;
  ProcessList processes;
  GetProcessList(processes);
  for (const ProcessEntry& p : processes) {
    // A single case-sensitive substring match in any process path is enough.
    if (p.path.find(name) != std::string::npos) return 1;
  }
  return 0;
}

int32_t HVServerServiceRunning() { return MonitoringServiceRunning() ? 1 : 0; }

std::string ChooseHostText(std::string_view official_name, std::string_view address) {
  // Official name "srv.local" is returned as it is; "srv" with no dot gives the address instead,
  // which is empty when the look-up failed.
  return std::string(official_name.find('.') != std::string_view::npos ? official_name : address);
}

std::string GetHostName() {
  std::string name, address;
  LocalHostNameAndAddress(name, address);
  return ChooseHostText(name, address);
}

}  // namespace vt
