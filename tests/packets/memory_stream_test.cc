#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "packets/packet.h"
#include "packets/raw_packet.h"
#include "packets/stream.h"

namespace vt {
namespace {

uint8_t PatternAt(size_t i) { return static_cast<uint8_t>(i * 31 + (i >> 11)); }

bool HoldsPattern(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != PatternAt(i)) return false;
  }
  return true;
}

// Blocks of a megabyte and more come from another allocator than smaller
// ones; growing and shrinking across that line moves the bytes between them.
TEST(MemoryStreamTest, BytesSurviveResizingAcrossTheMegabyteLine) {
  constexpr size_t kChunk = 100 << 10;
  constexpr size_t kTotal = 3 << 20;
  std::vector<uint8_t> chunk(kChunk);
  MemStream stream;
  for (size_t done = 0; done < kTotal; done += kChunk) {
    for (size_t i = 0; i < kChunk; ++i) chunk[i] = PatternAt(done + i);
    stream.Write(chunk.data(), static_cast<int64_t>(kChunk));
  }
  const size_t written = kTotal / kChunk * kChunk + (kTotal % kChunk ? kChunk : 0);
  ASSERT_EQ(stream.Size(), static_cast<int64_t>(written));
  EXPECT_TRUE(HoldsPattern(stream.Memory(), written));

  // A view keeps the large block while the stream moves off it.
  MemStream view;
  view.MakeView(stream, 1 << 20, 1 << 20);
  stream.SetSize(200 << 10);
  EXPECT_TRUE(HoldsPattern(stream.Memory(), 200 << 10));
  stream.SetSize(5 << 20);
  EXPECT_TRUE(HoldsPattern(stream.Memory(), 200 << 10));
  for (size_t i = 0; i < (1u << 20); ++i) {
    ASSERT_EQ(view.Memory()[i], PatternAt((1u << 20) + i)) << i;
  }
  stream.SetSize(64);
  EXPECT_TRUE(HoldsPattern(stream.Memory(), 64));
}

// Large byte arrays are decoded into recycled blocks; a second message of
// the same size reuses what the first one freed and must not see its bytes.
TEST(MemoryStreamTest, LargeByteArraysRoundTripOneAfterAnother) {
  for (int round = 0; round < 3; ++round) {
    TByteArray bytes((3 << 20) + round);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(PatternAt(i) + round);
    PacketPtr out = NewPacket();
    out->Put(bytes);
    RefPtr<IRawPacket> raw = NewRawPacket(0, false);
    raw->PutPacket(out);
    raw->Reset();
    PacketPtr in = raw->GetAsPacket();
    ASSERT_TRUE(in) << round;
    EXPECT_EQ(in->GetAsByteArray(), bytes) << round;
  }
}

}  // namespace
}  // namespace vt
