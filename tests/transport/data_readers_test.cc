/*
 * Drives the transport's incremental readers through ScriptStream, which hands out the fed bytes
 * and makes a read find nothing at each Gap, so every reader must keep its progress between calls
 * and finish on a later one. TBuffReader fills a fixed caller buffer, TStrReader collects text up
 * to a length limit or a terminator, and TRequestPacketReader builds frames whose header carries a
 * length and flags, checking that length before it takes any payload.
 */
#include "transport/data_readers.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/transport/script_stream.h"

namespace vt {
namespace {

using testing_util::Frame;
using testing_util::FrameBytes;
using testing_util::ScriptStream;

// Only the first Len() bytes of the buffer belong to the current frame, because the buffer can
// stay larger after an earlier, bigger frame.
std::string PayloadOf(const TRequestPacketReader& r) {
  return std::string(reinterpret_cast<const char*>(r.Buffer()->RawData()), r.Len());
}

// The 5-byte target takes "ab", meets the gap on the next call, then takes only "cde" from the
// second delivery. Read reports whether any bytes arrived, not whether the target is full.
TEST(BuffReaderTest, CollectsAcrossReadsAndRefusesMore) {
  char target[5] = {};
  TBuffReader reader(target, 5);
  ScriptStream s;
  s.Feed("ab");
  s.Gap();
  s.Feed("cdeXYZ");
  EXPECT_TRUE(reader.Read(s));
  EXPECT_FALSE(reader.Complete());
  EXPECT_FALSE(reader.Read(s));  // nothing arrived
  EXPECT_TRUE(reader.Read(s));
  ASSERT_TRUE(reader.Complete());
  EXPECT_EQ(std::string(target, 5), "abcde");
  EXPECT_EQ(s.Left(), "XYZ");  // never reads past what it wants
  try {
    reader.Read(s);
    FAIL() << "read past completion";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Data already collected");
  }
  // Reset collects into the same target again, so the 3 leftover bytes count toward a fresh 5 and
  // the reader stays incomplete.
  reader.Reset();
  EXPECT_TRUE(reader.Read(s));
  EXPECT_EQ(reader.Collected(), 3u);
}

TEST(StrReaderTest, ReplyShapes) {
  struct Case {
    std::string input;
    uint32_t max;
    std::string text;
    std::string left;
    bool complete;
  } cases[] = {
      {"OK\r", 2, "OK", "\r", true},  // two bytes end it; the CR stays
      {"OKX", 2, "OK", "X", true},
      {"O\rK", 2, "O", "K", true},  // terminator consumed, not kept
      {"\r", 2, "", "", true},
      {"N", 2, "N", "", false},  // nothing more arrived
      {"", 2, "", "", false},
      {"MORVEX HALVORA 15\rRAW\r", 64, "MORVEX HALVORA 15", "RAW\r", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    ScriptStream s;
    s.FeedBytewise(c.input);
    TStrReader reader(c.max, '\r');
    // One Read takes bytes until it has max characters, meets the terminator or runs out of input.
    // The "N" case stops on the last of these, so it stays incomplete.
    reader.Read(s);
    EXPECT_EQ(reader.AsText(), c.text);
    EXPECT_EQ(reader.Complete(), c.complete);
    EXPECT_EQ(s.Left(), c.left);
  }
}

TEST(StrReaderTest, ResumesAfterAGap) {
  ScriptStream s;
  s.Feed("O");
  s.Gap();
  s.Feed("K");
  TStrReader reader(2, '\r');
  EXPECT_TRUE(reader.Read(s));
  EXPECT_FALSE(reader.Complete());
  EXPECT_TRUE(reader.Read(s));
  EXPECT_TRUE(reader.Complete());
  EXPECT_EQ(reader.AsText(), "OK");
}

// Each delivery holds one byte and is followed by a gap, so a call moves the header or payload on
// by at most one byte and the frame state must survive every split. The call counter stops a
// reader that never finishes.
TEST(RequestPacketReaderTest, FrameSplitAtEveryByteWithGaps) {
  const std::string payload = "hello, frames";
  const std::string bytes = Frame(0x20000007, payload) + Frame(0, "second");
  ScriptStream s;
  for (char c : bytes) {
    s.Feed(std::string(1, c));
    s.Gap();
  }
  TRequestPacketReader reader(4, 1024);
  int calls = 0;
  while (!reader.ReadPacket(s)) ASSERT_LT(++calls, 1000);
  EXPECT_EQ(reader.Flags(), 0x20000007u);
  EXPECT_EQ(PayloadOf(reader), payload);
  // After a whole frame the buffer is rewound and the reader is outside any frame, ready for the
  // next header.
  EXPECT_EQ(reader.Buffer()->Pos(), 0);
  EXPECT_FALSE(reader.InFrame());
  while (!reader.ReadPacket(s)) ASSERT_LT(++calls, 1000);
  EXPECT_EQ(reader.Flags(), 0u);
  EXPECT_EQ(PayloadOf(reader), "second");
}

// Both frames arrive together, yet each ReadPacket returns after one frame and leaves the rest in
// the stream. The third call finds nothing and returns false.
TEST(RequestPacketReaderTest, ReadsOneFrameAtATime) {
  ScriptStream s;
  s.Feed(Frame(1, "a") + Frame(2, "bb"));
  TRequestPacketReader reader(16, 1024);
  ASSERT_TRUE(reader.ReadPacket(s));
  EXPECT_EQ(PayloadOf(reader), "a");
  ASSERT_TRUE(reader.ReadPacket(s));
  EXPECT_EQ(PayloadOf(reader), "bb");
  EXPECT_EQ(reader.Flags(), 2u);
  EXPECT_FALSE(reader.ReadPacket(s));
}

// The header length counts the 4 flag bytes plus the payload. So 0 and 3 are too short, 4 is an
// empty payload, kMax + 4 is a payload of exactly kMax, and kMax + 5 is one byte over.
TEST(RequestPacketReaderTest, LenLimits) {
  constexpr uint32_t kMax = 524288;
  struct Case {
    uint32_t len;
    bool accepted;
  } cases[] = {
      {0, false}, {3, false}, {4, true}, {kMax + 4, true}, {kMax + 5, false}, {0xFFFFFFFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    ScriptStream s;
    // Rejected cases get only a header, because the reader must refuse on the header alone.
    const uint32_t payload = c.accepted ? c.len - 4 : 0;
    s.Feed(FrameBytes(c.len, 0, std::string(payload, 'x')));
    TRequestPacketReader reader(32768, kMax);
    if (c.accepted) {
      bool done = false;
      while (!done && s.reads() < 100000) done = reader.ReadPacket(s);
      ASSERT_TRUE(done);
      EXPECT_EQ(reader.Len(), payload);
    } else {
      try {
        reader.ReadPacket(s);
        FAIL() << "accepted";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Invalid packet size");
      }
    }
    // Never more than the largest payload, whatever the header says.
    EXPECT_LE(reader.Buffer()->get_Size(), static_cast<int64_t>(kMax));
  }
}

// A 100000-byte frame is followed by a one-byte frame, and the same memory block serves both. The
// buffer grows but is not shrunk or reallocated for the smaller frame.
TEST(RequestPacketReaderTest, BufferKeepsItsLargestSize) {
  ScriptStream s;
  s.Feed(Frame(0, std::string(100000, 'a')) + Frame(0, "b"));
  TRequestPacketReader reader(16, 524288);
  while (!reader.ReadPacket(s)) {
  }
  const uint8_t* block = reader.Buffer()->RawData();
  ASSERT_TRUE(reader.ReadPacket(s));
  EXPECT_EQ(PayloadOf(reader), "b");
  EXPECT_EQ(reader.Buffer()->RawData(), block);
}

}  // namespace
}  // namespace vt
