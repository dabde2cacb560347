#include "tools/hvpeer/json_error.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "packets/packet_json.h"

namespace vt::hvpeer {

namespace {

std::string JsonErrorText(size_t offset, rapidjson::ParseErrorCode code) {
  return "invalid JSON at offset " + std::to_string(offset) + ": " +
         rapidjson::GetParseError_En(code);
}

}  // namespace

std::string WhyNotJson(const std::string& text) {
  const size_t nul = text.find('\0');
  rapidjson::Reader reader;
  rapidjson::BaseReaderHandler<> ignore;
  // Bounded by the text's size: a string stream trusts the terminator, and
  // the encoding check reads a cut multi-byte sequence's continuation bytes
  // past it.
  rapidjson::MemoryStream bytes(text.data(), text.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(bytes);
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, ignore);
  if (result.IsError() && (nul == std::string::npos || result.Offset() < nul))
    return JsonErrorText(result.Offset(), result.Code());
  if (nul != std::string::npos) return "a NUL byte at offset " + std::to_string(nul);
  return "invalid JSON: nested too deeply (a packet holds at most " +
         std::to_string(kMaxPacketNesting) + " levels)";
}

}  // namespace vt::hvpeer
