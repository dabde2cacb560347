#include "installer/local_checks.h"

#include <optional>

#include "platform/resolver.h"
#include "platform/text.h"

namespace vt {

std::string FirstIPv4Address(std::string_view host) {
  // Checked before the conversion, which need not keep a zero byte.
  if (host.find('\0') != std::string_view::npos) return {};
  const std::optional<SocketAddress> found = ResolveHost(Utf8ToAnsi(host), AddressFamilies::kIpv4);
  return found ? AddressText(*found) : std::string();
}

}  // namespace vt
