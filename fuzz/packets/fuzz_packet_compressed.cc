// Compressed blocks: the first byte picks Snappy or zlib, the rest is the
// block (length header first) as it arrives.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_input.h"
#include "packets/raw_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vt;
  if (size < 1) return 0;
  const TDataCompressionType type = (data[0] & 1) ? dcSnappy : dcZLib;
  RefPtr<IRawPacket> raw = RawFromFuzzBytes(data + 1, size - 1);
  std::vector<uint8_t> plain;
  try {
    plain = raw->GetCompressed(type);
  } catch (const Exception&) {
    return 0;
  }
  // What decompressed compresses and comes back the same.
  RefPtr<IRawPacket> again = NewRawPacket(0, false);
  if (!plain.empty()) again->PutBuff(plain.data(), static_cast<int>(plain.size()));
  again->CompressData(type);
  again->Reset();
  again->DecompressData(type);
  if (again->get_Size() != static_cast<int64_t>(plain.size())) __builtin_trap();
  if (!plain.empty() && std::memcmp(again->RawData(), plain.data(), plain.size()) != 0)
    __builtin_trap();
  return 0;
}
