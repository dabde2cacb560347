#include "server_client/server_settings.h"

#include <memory>
#include <optional>
#include <vector>

#include "platform/data_protection.h"
#include "platform/registry.h"
#include "platform/scope_exit.h"
#include "platform/text.h"

namespace vt {

int32_t ParsePortText(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && text[i] == '+') ++i;
  if (i == text.size() || text.size() - i > 5) return 0;
  int32_t value = 0;
  for (; i < text.size(); ++i) {
    if (!IsAsciiDigit(text[i])) return 0;
    value = value * 10 + (text[i] - '0');
  }
  return value >= 1 && value <= 65535 ? value : 0;
}

int32_t RegistryServerPort() {
  std::unique_ptr<RegistryKey> key = RegistryKey::Open(
      RegistryHive::kLocalMachine, kServerConfigurationKey, false, RegistryView::k64);
  if (!key) return kDefaultServerPort;
  int32_t port = 0;
  try {
    if (std::optional<std::string> text = key->ReadString(kServerPortValue))
      port = ParsePortText(*text);
  } catch (const RegistryError&) {
    // Not a text: a number is the port as well.
    try {
      if (std::optional<uint32_t> number = key->ReadDword(kServerPortValue))
        port = *number >= 1 && *number <= 65535 ? static_cast<int32_t>(*number) : 0;
    } catch (const RegistryError&) {
    }
  }
  return port != 0 ? port : kDefaultServerPort;
}

SecretString ReadLocalAccessCredential() {
  std::optional<std::vector<uint8_t>> value;
  std::vector<uint8_t> blob, plain;
  std::u16string wide;
  // Without a data protection service the blob is the credential itself;
  // every buffer that held either goes.
  ScopeExit wipe([&] {
    if (value) SecureWipe(value->data(), value->capacity());
    SecureWipe(blob.data(), blob.capacity());
    SecureWipe(plain.data(), plain.capacity());
    SecureWipe(wide.data(), wide.capacity() * sizeof(char16_t));
  });
  // A missing key or value, a value of another kind, or a blob this machine
  // cannot decrypt: the local login then runs with an empty user value,
  // which the server refuses.
  try {
    std::unique_ptr<RegistryKey> key =
        RegistryKey::Open(RegistryHive::kLocalMachine, kServerKey, false, RegistryView::k64);
    if (!key) return {};
    value = key->ReadBinary(kLocalAccessValue);
    if (!value) return {};
    blob.swap(*value);
    plain = UnprotectMachineData(blob);
  } catch (const Error&) {
    return {};
  }
  // UTF-16 text, little-endian; a terminating zero may come with it.
  wide.resize(plain.size() / 2);
  for (size_t i = 0; i < wide.size(); ++i)
    wide[i] = static_cast<char16_t>(plain[2 * i] | (plain[2 * i + 1] << 8));
  while (!wide.empty() && wide.back() == u'\0') wide.pop_back();
  return SecretString(Utf16ToUtf8(wide));
}

}  // namespace vt
