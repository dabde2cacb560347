// What counts as secret in a request, and how a request's parameters may
// appear in diagnostics. Every decision of that kind is made here.
//
// Secret parameters:
//   - Login (4101) and LoginEx (4104): all but the user name; Authenticate
//     (4103): the token (a diagnostic shows none of a login's parameters);
//   - an interface call (4114) to a method whose name speaks of a password,
//     secret, credential or token: its arguments;
//   - either of these wrapped in an object or proxied request (4099).
//
// Diagnostics never show secret parameters ("<hidden>"), never show the
// arguments of any interface call by value (the interface, the method and
// each argument's type, and its size unless the method's arguments are
// secret), and cut every other parameter text to kMaxShownParamBytes.
//
// A server's answer may quote what it was sent: texts a server returns for
// a request with secret parameters have every secret text replaced by
// "<hidden>" (HideSecrets) before anything logs, raises or counts them.
//
// Thread-safety: plain functions; the packets passed must not change
// meanwhile (their read positions are left alone).
// Nothing here throws but allocation failure.
#ifndef VT_CLIENT_REQUEST_SECRETS_H_
#define VT_CLIENT_REQUEST_SECRETS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "packets/packet.h"
#include "platform/secret_string.h"

namespace vt {

inline constexpr char kHiddenText[] = "<hidden>";
inline constexpr size_t kMaxShownParamBytes = 256;

// Whether the request carries a secret (see above); `params` as sent.
bool IsSecretRequest(uint32_t code, const PacketPtr& params);
// Whether an interface method's arguments are secret.
bool IsSecretMethod(std::string_view method);

// The secret texts of the request (non-empty, each once, at any depth), or
// every text value in `params` when `all` is set.
std::vector<SecretString> SecretTextsOf(uint32_t code, const PacketPtr& params, bool all = false);

// `text` with every occurrence of each secret replaced; overlapping or
// adjacent occurrences become one "<hidden>".
std::string HideSecrets(std::string_view text, const std::vector<SecretString>& secrets);
std::string HideSecrets(std::string_view text, const std::vector<std::string_view>& secrets);

// The parameters as a diagnostic line may show them: "<none>" without any,
// "<hidden>" when `secret`, an interface call described by types (and
// sizes), "<hidden>" for any other secret request, anything else as text of
// at most kMaxShownParamBytes
// (then "... (N bytes)").
std::string DescribeRequestParams(uint32_t code, const PacketPtr& params, bool secret = false);

}  // namespace vt

#endif  // VT_CLIENT_REQUEST_SECRETS_H_
