// Compressed blocks against published Snappy and zlib data.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "packets/raw_packet.h"
#include "tests/packets/test_util.h"

namespace vt {
namespace {

using testing_util::FromHex;
using testing_util::ReadFile;
using testing_util::TestData;

// One case line: input, expected output and an optional dictionary, all as hex, plus an error name
// when the input must be refused. The line itself labels failures.
struct HexCase {
  std::string line;
  std::vector<uint8_t> in, out, dict;
  std::string error;  // empty when the case must decode
};

// Reads key=value fields separated by single spaces, skipping blank lines and lines that start
// with '#'. Fields without '=' and unknown keys are ignored. A file that cannot be opened gives no
// cases, which the count assertions then catch.
std::vector<HexCase> ReadCases(const std::string& path) {
  std::vector<HexCase> cases;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    HexCase c;
    c.line = line;
    size_t pos = 0;
    while (pos < line.size()) {
      size_t end = line.find(' ', pos);
      if (end == std::string::npos) end = line.size();
      const std::string field = line.substr(pos, end - pos);
      const size_t eq = field.find('=');
      if (eq != std::string::npos) {
        const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
        if (key == "in")
          c.in = FromHex(value);
        else if (key == "out")
          c.out = FromHex(value);
        else if (key == "dict")
          c.dict = FromHex(value);
        else if (key == "error")
          c.error = value;
      }
      // Steps past the space. After the last field, end is the line's size, so pos passes it and
      // the loop stops.
      pos = end + 1;
    }
    cases.push_back(c);
  }
  return cases;
}

// Four bytes, lowest first: 14 gives 0E 00 00 00, the prefix the zlib writer test expects.
std::vector<uint8_t> Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// Takes the first vector by value so it can append to it and return it.
std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CompressionTest, SnappyRawBlockCases) {
  const auto cases = ReadCases(TestData("snappy/raw-block-cases.txt"));
  // The fixed count fails the test if the case file holds a different number of cases.
  ASSERT_EQ(cases.size(), 39u);
  for (const HexCase& c : cases) {
    // The four-byte prefix holds the size of the Snappy block that follows it.
    RefPtr<IRawPacket> raw =
        testing_util::RawOf(Concat(Le32(static_cast<uint32_t>(c.in.size())), c.in));
    if (c.error.empty()) {
      std::vector<uint8_t> got;
      ASSERT_NO_THROW(got = raw->GetCompressed(dcSnappy)) << c.line;
      EXPECT_EQ(got, c.out) << c.line;
    } else {
      // A refused case must throw Exception with one of the two messages; any other exception type
      // fails the test as an error.
      try {
        raw->GetCompressed(dcSnappy);
        ADD_FAILURE() << "accepted " << c.line;
      } catch (const Exception& e) {
        const std::string what = e.what();
        EXPECT_TRUE(what == "Error decompressing data" || what == "Error getting compressed length")
            << what;
      }
    }
  }
}

TEST(CompressionTest, SnappyFilesRoundTripAndBadBlocksFail) {
  namespace fs = std::filesystem;
  int round_trips = 0;
  for (const auto& entry : fs::directory_iterator(TestData("snappy/google-testdata"))) {
    const std::string name = entry.path().filename().string();
    const std::string data = ReadFile(entry.path().string());
    // Files whose names start with baddata are wrapped as blocks and must fail to decompress.
    if (name.rfind("baddata", 0) == 0) {
      RefPtr<IRawPacket> raw =
          testing_util::RawOf(Concat(Le32(static_cast<uint32_t>(data.size())),
                                     std::vector<uint8_t>(data.begin(), data.end())));
      EXPECT_THROW(raw->DecompressData(dcSnappy), Exception) << name;
      continue;
    }
    // The licence file is not test data.
    if (name == "COPYING") continue;
    RefPtr<IRawPacket> raw = NewRawPacket(0, false);
    raw->PutBuff(data.data(), static_cast<int>(data.size()));
    raw->CompressData(dcSnappy);
    // After compressing, the position is at the end of what was written, and the block stays under
    // its input size plus 64 bytes.
    EXPECT_EQ(raw->Len(), raw->get_Size());
    EXPECT_LT(raw->Len(), static_cast<int64_t>(data.size()) + 64);
    // Rewinds so that decompressing reads the block from its start. Afterwards the packet holds
    // the original bytes, with the position at 0.
    raw->Reset();
    raw->DecompressData(dcSnappy);
    ASSERT_EQ(raw->get_Size(), static_cast<int64_t>(data.size())) << name;
    EXPECT_EQ(raw->Pos(), 0);
    EXPECT_EQ(std::memcmp(raw->RawData(), data.data(), data.size()), 0) << name;
    ++round_trips;
  }
  // A fixed count of eleven round trips, so that a change in the directory is noticed.
  EXPECT_EQ(round_trips, 11);

  // Blocks made by other Snappy encoders must decode to the known text. For Opticks that is the
  // plain file; for go-copy4 it is the .out file.
  for (const char* golden : {"Isaac.Newton-Opticks.txt", "go-copy4"}) {
    const std::string base = TestData(std::string("snappy/golden/") + golden);
    const bool opticks = std::string(golden).find("Opticks") != std::string::npos;
    const std::string block = ReadFile(opticks ? base + ".rawsnappy" : base + ".rawsnappy");
    const std::string want = ReadFile(opticks ? base : base + ".out");
    RefPtr<IRawPacket> raw =
        testing_util::RawOf(Concat(Le32(static_cast<uint32_t>(block.size())),
                                   std::vector<uint8_t>(block.begin(), block.end())));
    const std::vector<uint8_t> got = raw->GetCompressed(dcSnappy);
    EXPECT_EQ(std::string(got.begin(), got.end()), want) << golden;
  }
}

TEST(CompressionTest, EmptyBlocks) {
  RefPtr<IRawPacket> raw = NewRawPacket(0, false);
  raw->CompressData(dcSnappy);
  // An empty packet compresses to a zero prefix alone and decompresses to nothing.
  EXPECT_EQ(testing_util::WrittenHex(raw), "00 00 00 00");
  raw->Reset();
  raw->DecompressData(dcSnappy);
  EXPECT_EQ(raw->get_Size(), 0);
  RefPtr<IRawPacket> z = NewRawPacket(0, false);
  // A zero length and null data each write no stream; together the two calls leave only four zero
  // bytes.
  z->PutCompressed("x", 0, dcZLib);
  z->PutCompressed(nullptr, 5, dcZLib);
  EXPECT_EQ(testing_util::WrittenHex(z), "00 00 00 00");
}

TEST(CompressionTest, ZlibWriterMatchesDefaultDeflate) {
  RefPtr<IRawPacket> raw = NewRawPacket(0, false);
  raw->PutCompressed("goodbye, world", 14, dcZLib);
  // The prefix 0E is 14, the length of the text before compression. It is followed by the stream
  // that zlib's default deflate makes.
  EXPECT_EQ(testing_util::WrittenHex(raw),
            "0E 00 00 00 78 9C 4B CF CF 4F 49 AA 4C D5 51 28 CF 2F CA 49 01 00 28 A5 05 5E");
  raw->Reset();
  const std::vector<uint8_t> back = raw->GetCompressed(dcZLib);
  EXPECT_EQ(std::string(back.begin(), back.end()), "goodbye, world");
  // Reading the block consumes it to the end.
  EXPECT_TRUE(raw->Eof());

  // A large block through CompressData / DecompressData.
  std::string big;
  // A 200000-byte text over the letters a to i, whose pattern shifts every thousand bytes.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + i % 7 + (i / 1000) % 3);
  RefPtr<IRawPacket> r = NewRawPacket(0, false);
  r->PutBuff(big.data(), static_cast<int>(big.size()));
  r->CompressData(dcZLib);
  r->Reset();
  r->DecompressData(dcZLib);
  ASSERT_EQ(r->get_Size(), static_cast<int64_t>(big.size()));
  EXPECT_EQ(std::memcmp(r->RawData(), big.data(), big.size()), 0);
}

TEST(CompressionTest, ZlibReaderCases) {
  const auto cases = ReadCases(TestData("zlib/go-reader-cases.txt"));
  ASSERT_EQ(cases.size(), 13u);
  for (const HexCase& c : cases) {
    // Our block carries the uncompressed length first; the failing cases get a
    // length that a good stream of theirs could have had.
    const uint32_t n = c.error.empty() ? static_cast<uint32_t>(c.out.size()) : 14;
    RefPtr<IRawPacket> raw = testing_util::RawOf(Concat(Le32(n), c.in));
    if (c.error.empty() && c.dict.empty()) {
      std::vector<uint8_t> got;
      ASSERT_NO_THROW(got = raw->GetCompressed(dcZLib)) << c.line;
      EXPECT_EQ(got, c.out) << c.line;
    } else if (!c.error.empty() || !c.dict.empty()) {
      // Streams with a preset dictionary are refused: the wire never uses one.
      if (n == 0) continue;  // an empty block is no stream at all
      EXPECT_THROW(raw->GetCompressed(dcZLib), Exception) << c.line;
    }
  }
  // A declared length the stream does not deliver, either way.
  for (uint32_t wrong : {13u, 15u, 1000000u}) {
    RefPtr<IRawPacket> raw = testing_util::RawOf(
        Concat(Le32(wrong), FromHex("789c4bcfcf4f49aa4cd55128cf2fca49010028a5055e")));
    EXPECT_THROW(raw->GetCompressed(dcZLib), Exception) << wrong;
  }
}

TEST(CompressionTest, HostileSnappyLengths) {
  // Compressed length beyond the data, and a varint claiming 4 GB from 6 bytes.
  RefPtr<IRawPacket> a = testing_util::RawOf(FromHex("10 00 00 00 03 08 FF"));
  // A length reaching past the data must throw EPacketError in particular, not just any Exception.
  EXPECT_THROW(a->GetCompressed(dcSnappy), EPacketError);
  RefPtr<IRawPacket> b = testing_util::RawOf(FromHex("06 00 00 00 FF FF FF FF 0F 00"));
  EXPECT_THROW(b->GetCompressed(dcSnappy), Exception);
  RefPtr<IRawPacket> c = testing_util::RawOf(FromHex("05 00 00 00 80 80 80 80 10"));
  try {
    c->GetCompressed(dcSnappy);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Error getting compressed length");
  }
}

}  // namespace
}  // namespace vt
