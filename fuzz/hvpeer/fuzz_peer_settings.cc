// hvpeer's settings reader on any text: it answers an empty text or one line
// that says what is wrong, never raises or crashes, and what it accepts
// stays within the ranges the server relies on.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/hvpeer/peer_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vt::hvpeer;
  const std::string text(reinterpret_cast<const char*>(data), size);
  PeerSettings settings;
  std::string error;
  try {
    error = ParseSettingsJson(text, settings);
  } catch (...) {
    __builtin_trap();
  }
  if (error.find('\n') != std::string::npos) __builtin_trap();
  if (!error.empty()) return 0;
  const ServerStatus& status = settings.status;
  if (status.value_count != 5 && status.value_count != 10 && status.value_count != 14 &&
      status.value_count != 15)
    __builtin_trap();
  if (settings.port < 0 || settings.port > 65535 || settings.cipher < 0 || settings.cipher > 3 ||
      settings.threads < 1 || settings.threads > 4096)
    __builtin_trap();
  return 0;
}
