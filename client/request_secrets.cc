/*
 * Decides which request parameters are secret and how parameters may appear in diagnostics. Unwrap
 * peels object and proxied wrappers off a request, so login and interface-call codes are judged by
 * their inner request. CollectTexts gathers the text values of secret parameters for HideSecrets
 * to mask in server replies. DescribeRequestParams turns parameters into a bounded diagnostic
 * line. Every function reads packets only through GetCount and GetVar and keeps no state between
 * calls.
 */
#include "client/request_secrets.h"

#include <algorithm>

#include "client/client_errors.h"
#include "platform/text.h"

namespace vt {

namespace {

// Wrapping levels looked through (a proxied object request is two) and
// nesting levels searched for texts; deeper parameters count as shown.
constexpr int kMaxUnwrap = 4;
// A bound on recursion through nested arrays and packets; values deeper than this yield no texts
// to hide.
constexpr int kMaxTextDepth = 16;
constexpr size_t kMaxDescribedArgs = 16;
constexpr size_t kMaxShownName = 80;

using Values = std::vector<Variant>;

Values ValuesOf(const PacketPtr& packet) {
  Values values;
  if (!packet) return values;
  const int count = packet->GetCount();
  values.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) values.push_back(packet->GetVar(i));
  return values;
}

// The request inside object and proxied requests: its code and values.
struct Inner {
  uint32_t code;
  Values values;
  std::string via;  // "object 5: " for each wrapping level
};

Inner Unwrap(uint32_t code, const PacketPtr& params) {
  Inner inner{code & 0xFFFF, ValuesOf(params), {}};
  // Only the low 16 bits of the code are compared at each level. Example: code kRqObjRequest with
  // values [5, kRqInvoke, P], P an untyped packet, gives via "object 5: ", code kRqInvoke and P's
  // values. A wrapper with fewer than two values, or with a non-ordinal inner code, is left as it
  // is.
  for (int level = 0; level < kMaxUnwrap && inner.code == kRqObjRequest; ++level) {
    if (inner.values.size() < 2 || !VarTypeIsOrdinal(inner.values[1].DerefType())) break;
    inner.via += "object " + inner.values[0].ToString() + ": ";
    inner.code = static_cast<uint32_t>(inner.values[1].ToInt64()) & 0xFFFF;
    Values rest(inner.values.begin() + 2, inner.values.end());
    // A proxied request keeps its parameters as one nested untyped packet.
    if (rest.size() == 1) {
      if (PacketPtr nested = VarToPacket(rest[0]); nested && !nested->IsTyped())
        rest = ValuesOf(nested);
    }
    inner.values = std::move(rest);
  }
  return inner;
}

bool IsLoginCode(uint32_t code) {
  return code == kRqLogin || code == kRqAuthenticate || code == kRqLoginEx;
}

// Where a login's secret values start: the user name before them is not one.
size_t FirstSecretOfLogin(uint32_t code) { return code == kRqAuthenticate ? 0 : 1; }

// The call packet of an interface call's values, or null.
PacketPtr CallPacketOf(const Values& values) {
  if (values.size() < 3) return nullptr;
  PacketPtr call = VarToPacket(values[2]);
  return call && call->IsTyped() ? call : nullptr;
}

// Adds each non-empty text once, in the order found, descending into arrays and packets; other
// values add nothing.
void CollectTexts(const Variant& value, int depth, std::vector<SecretString>& out) {
  if (depth > kMaxTextDepth) return;
  if (value.IsString()) {
    SecretString text(value.ToString());
    if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end())
      out.push_back(std::move(text));
  } else if (const VarArray* array = value.Array()) {
    for (size_t i = 0; i < array->Count(); ++i) CollectTexts(array->Get(i), depth + 1, out);
  } else if (PacketPtr packet = VarToPacket(value)) {
    for (const Variant& item : ValuesOf(packet)) CollectTexts(item, depth + 1, out);
  }
}

// Example: a 300-byte text with limit 256 keeps its first 256 bytes, fewer when byte 256 continues
// a UTF-8 character, then appends "... (300 bytes)".
std::string Cut(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t end = limit;
  // Not inside a UTF-8 sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "... (" + std::to_string(text.size()) + " bytes)";
}

// The kind, and its size unless `secret` (a size tells something of a
// password too).
std::string DescribeArgument(const Variant& value, bool secret) {
  const uint16_t type = value.DerefType();
  std::string text = VarTypeName(type);
  // For secret arguments only the type name stays, and packets are named "Packet" instead of by
  // their variant type name.
  if (secret) {
    if (VarToPacket(value)) text = "Packet";
  } else if (value.IsString()) {
    text += " (" + std::to_string(value.ToString().size()) + " bytes)";
  } else if (const VarArray* array = value.Array()) {
    text += " (" + std::to_string(array->Count()) + " items)";
  } else if (PacketPtr packet = VarToPacket(value)) {
    text = "Packet (" + std::to_string(packet->GetCount()) + " values)";
  }
  return text;
}

std::string DescribeInterfaceCall(const Inner& inner) {
  PacketPtr call = CallPacketOf(inner.values);
  if (!call)
    return inner.via + "interface call (" + std::to_string(inner.values.size()) + " values)";
  // The interface id is the second value when it is text; the call packet is the third.
  const std::string guid = inner.values[1].IsString() ? inner.values[1].ToString() : "?";
  std::string text = inner.via + "interface " + Cut(guid, kMaxShownName) + " " +
                     Cut(call->GetTypeName(), kMaxShownName) + "(";
  const bool secret = IsSecretMethod(call->GetTypeName());
  const Values args = ValuesOf(call);
  // Example: with 20 arguments the first 16 are described, then ", ... 20 in all".
  for (size_t i = 0; i < args.size() && i < kMaxDescribedArgs; ++i)
    text += (i ? ", " : "") + DescribeArgument(args[i], secret);
  if (args.size() > kMaxDescribedArgs) text += ", ... " + std::to_string(args.size()) + " in all";
  return text + ")";
}

}  // namespace

bool IsSecretMethod(std::string_view method) {
  // Matching is case-insensitive on substrings, so "SetUserPassword" and "RefreshTokens" both
  // count.
  const std::string name = AsciiLower(std::string(method));
  for (const char* word : {"password", "secret", "credential", "token"})
    if (name.find(word) != std::string::npos) return true;
  return false;
}

bool IsSecretRequest(uint32_t code, const PacketPtr& params) {
  // Judged on the innermost request, so a login wrapped in object requests is still secret.
  const Inner inner = Unwrap(code, params);
  if (IsLoginCode(inner.code)) return true;
  if (inner.code != kRqInvoke) return false;
  PacketPtr call = CallPacketOf(inner.values);
  return call && IsSecretMethod(call->GetTypeName());
}

std::vector<SecretString> SecretTextsOf(uint32_t code, const PacketPtr& params, bool all) {
  std::vector<SecretString> out;
  if (all) {
    // With all set, nothing is unwrapped: every text at any depth in the outer parameters counts,
    // a login's user name included.
    for (const Variant& value : ValuesOf(params)) CollectTexts(value, 0, out);
    return out;
  }
  const Inner inner = Unwrap(code, params);
  if (IsLoginCode(inner.code)) {
    // A login's user name is skipped, except for Authenticate, whose values are all secret.
    for (size_t i = FirstSecretOfLogin(inner.code); i < inner.values.size(); ++i)
      CollectTexts(inner.values[i], 0, out);
  } else if (inner.code == kRqInvoke) {
    PacketPtr call = CallPacketOf(inner.values);
    if (call && IsSecretMethod(call->GetTypeName()))
      for (const Variant& value : ValuesOf(call)) CollectTexts(value, 0, out);
  }
  return out;
}

std::string HideSecrets(std::string_view text, const std::vector<std::string_view>& secrets) {
  // Marks each byte covered by any occurrence first, so overlapping matches of different secrets
  // merge before the replacement is written.
  std::vector<bool> hidden(text.size(), false);
  bool any = false;
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    // Searching again from at + 1 finds overlapping occurrences of one secret, as both matches of
    // "aa" in "aaa".
    for (size_t at = text.find(secret); at != std::string_view::npos;
         at = text.find(secret, at + 1)) {
      std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(at),
                hidden.begin() + static_cast<std::ptrdiff_t>(at + secret.size()), true);
      any = true;
    }
  }
  if (!any) return std::string(text);
  std::string out;
  // Each run of marked bytes becomes one kHiddenText. Example: "abcXYZdef" with secrets "XYZ" and
  // "Zd" marks bytes 3 to 6 and gives "abc<hidden>ef".
  for (size_t i = 0; i < text.size(); ++i) {
    if (!hidden[i]) {
      out += text[i];
    } else if (i == 0 || !hidden[i - 1]) {
      out += kHiddenText;
    }
  }
  return out;
}

std::string HideSecrets(std::string_view text, const std::vector<SecretString>& secrets) {
  std::vector<std::string_view> views;
  views.reserve(secrets.size());
  for (const SecretString& secret : secrets) views.push_back(secret.view());
  return HideSecrets(text, views);
}

std::string DescribeRequestParams(uint32_t code, const PacketPtr& params, bool secret) {
  // The order matters: the caller's secret flag wins over everything. An interface call is then
  // described by types even when its method is secret, since DescribeArgument omits sizes there.
  // Only after that are other secret requests hidden.
  if (!params || params->GetCount() == 0) return "<none>";
  if (secret) return kHiddenText;
  const Inner inner = Unwrap(code, params);
  if (inner.code == kRqInvoke) return DescribeInterfaceCall(inner);
  if (IsSecretRequest(code, params)) return kHiddenText;
  return Cut(params->AsString(), kMaxShownParamBytes);
}

}  // namespace vt
