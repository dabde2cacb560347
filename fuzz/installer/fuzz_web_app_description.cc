// The web application's api description as the probe reads it: any body
// that the JSON reader accepts is judged 0, 2 or 4 without an exception, and
// the judgement agrees with the name and version the probe extracted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "installer/web_app_probe.h"
#include "packets/packet_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vt;
  PacketPtr description;
  try {
    description = PacketFromJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const Exception&) {
    return 0;
  }
  const std::vector<Variant> api = ApiOfDescription(description);
  const int32_t code = JudgeWebAppApi(api);
  std::string ver;
  int32_t major = 0, minor = 0, build = 0;
  const bool parsed = GetApiVer(api, ver, major, minor, build);
  const bool named = GetApiName(api) == kWebAppName;
  const int32_t expected =
      !named ? kWebAppOtherProgram : (!parsed || major < 9 ? kWebAppBadVersion : kWebAppSuitable);
  if (code != expected) std::abort();
  return 0;
}
