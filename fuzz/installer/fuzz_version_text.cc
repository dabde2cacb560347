// The texts a setup program hands the library: two version texts (split at
// the first zero byte) and a port number. Checks that parsing never fails
// other than by its answer and that the comparison is a consistent order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "installer/prepwright.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t zero = input.find('\0');
  const std::string_view a = input.substr(0, zero);
  const std::string_view b =
      zero == std::string_view::npos ? std::string_view() : input.substr(zero + 1);

  vt::VersionNumbers va, vb;
  const bool pa = vt::ParseVersion(a, va);
  const bool pb = vt::ParseVersion(b, vb);
  const int32_t ab = vt::CompareVersion(a, b);
  const int32_t ba = vt::CompareVersion(b, a);
  if (!pa || !pb) {
    if (ab != 2 || ba != 2) std::abort();
  } else {
    if (ab < -1 || ab > 1 || ab != -ba) std::abort();
    if ((ab == 0) != (va == vb)) std::abort();
  }
  if (vt::CompareVersion(a, a) != (pa ? 0 : 2)) std::abort();

  int32_t port = 0;
  if (vt::TryParseInt32(a, port)) {
    int32_t again = 0;
    if (!vt::TryParseInt32(std::to_string(port), again) || again != port) std::abort();
  }
  return 0;
}
