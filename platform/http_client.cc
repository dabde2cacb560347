/*
 * Holds the HTTP client parts both platforms share: a check of a URL's raw bytes, and a parser
 * that turns a printed SHA-256 fingerprint into digest bytes.
 */
#include "platform/http_client.h"

namespace vt {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool IsSendableUrl(std::string_view url) {
  if (url.empty()) return false;
  for (const char c : url) {
    const auto b = static_cast<unsigned char>(c);
    // Spaces, control bytes and DEL are refused; bytes of 0x80 and above, as in UTF-8, pass.
    if (b <= 0x20 || b == 0x7F) return false;
  }
  return true;
}

std::optional<Sha256Digest> ParseSha256Fingerprint(std::string_view text) {
  Sha256Digest digest{};
  size_t nibbles = 0;
  for (const char c : text) {
    // Separators may appear anywhere and in any number; each pair of digits fills one byte, high
    // nibble first, so "AB:CD" starts the digest with 0xAB, 0xCD. A 65th digit fails at once.
    if (c == ':' || c == ' ') continue;
    const int v = HexDigit(c);
    if (v < 0 || nibbles == 64) return std::nullopt;
    digest[nibbles / 2] = static_cast<uint8_t>((digest[nibbles / 2] << 4) | v);
    ++nibbles;
  }
  if (nibbles != 64) return std::nullopt;
  return digest;
}

}  // namespace vt
