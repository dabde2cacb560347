/*
 * Checks that TLargeMessageDataInfo cuts a payload into parts no longer than a given size, and
 * that TLargeMessageDataList joins such parts back into whole packets. Split runs NextPart to the
 * end and records each part's bytes and flags. The tests feed those parts to AddLargePart, alone
 * or interleaved, and expect a packet back only on a message's final part, the one without
 * kFlagMoreParts. The list's limits on held bytes and on open messages throw Exception, and
 * HeldBytes and Count expose its state afterwards.
 */
#include "transport/large_messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/lib/exceptions.h"
#include "transport/frame.h"

namespace vt {
namespace {

RefPtr<IRawPacket> PayloadOf(const std::string& bytes) {
  RefPtr<IRawPacket> p = NewRawPacket(static_cast<int64_t>(bytes.size()), false);
  if (!bytes.empty()) std::memcpy(p->RawData(), bytes.data(), bytes.size());
  return p;
}

// Reads get_Size() bytes from the start of the packet data without looking at Pos(). The
// reassembly test checks that Pos() is 0, so this is the whole message.
std::string BytesOf(const RefPtr<IRawPacket>& p) {
  return std::string(reinterpret_cast<const char*>(p->RawData()),
                     static_cast<size_t>(p->get_Size()));
}

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  // Byte i is (i * 131 + seed * 7) mod 256, so seed 1 starts 07, 8a. Because 131 is odd, the
  // pattern repeats only every 256 bytes. Since 16376 is not a multiple of 256, a swapped or
  // misplaced part shows up as different bytes.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
  return s;
}

struct Part {
  std::string bytes;
  uint32_t flags;
};

// Copies each part as soon as NextPart yields it, so the bytes stay valid after info is destroyed
// on return.
std::vector<Part> Split(const std::string& payload, uint32_t id, uint32_t max_len) {
  TLargeMessageDataInfo info(PayloadOf(payload), id);
  std::vector<Part> parts;
  const uint8_t* p = nullptr;
  uint32_t len = 0, flags = 0;
  while (info.NextPart(max_len, p, len, flags))
    parts.push_back({std::string(reinterpret_cast<const char*>(p), len), flags});
  return parts;
}

TEST(LargeMessageTest, FortyThousandBytesInDefaultParts) {
  const uint32_t id = kFlagCompressed | kFlagEnciphered | 5;
  const std::vector<Part> parts = Split(Pattern(40000, 1), id, 16376);
  // 40000 = 2 * 16376 + 7248, so the message is two full parts and then the rest.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].bytes.size(), 16376u);
  EXPECT_EQ(parts[1].bytes.size(), 16376u);
  EXPECT_EQ(parts[2].bytes.size(), 7248u);
  EXPECT_EQ(parts[0].flags, id | kFlagMoreParts);
  EXPECT_EQ(parts[1].flags, id | kFlagMoreParts);
  EXPECT_EQ(parts[2].flags, id);
  EXPECT_EQ(parts[0].bytes + parts[1].bytes + parts[2].bytes, Pattern(40000, 1));
}

TEST(LargeMessageTest, ExactMultipleEndsWithoutAnEmptyPart) {
  // 32752 is exactly 2 * 16376, so the second full part already ends the message and carries no
  // more-parts flag.
  const std::vector<Part> parts = Split(Pattern(32752, 2), 9, 16376);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].flags, 9u);
}

TEST(LargeMessageTest, InterleavedMessagesReassemble) {
  const std::string a = Pattern(50000, 3), b = Pattern(33000, 4);
  // a splits as 3 * 16376 + 872, four parts. b splits as 2 * 16376 + 248, three parts. The two use
  // different ids.
  const std::vector<Part> pa = Split(a, 1, 16376), pb = Split(b, kFlagCompressed | 2, 16376);
  TLargeMessageDataList list;
  std::vector<std::string> done;
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    // At each index, b's part goes in before a's. So b completes at index 2 and a at index 3.
    for (const std::vector<Part>* parts : {&pb, &pa}) {
      if (i >= parts->size()) continue;
      const Part& part = (*parts)[i];
      RefPtr<IRawPacket> whole =
          list.AddLargePart(part.flags, reinterpret_cast<const uint8_t*>(part.bytes.data()),
                            static_cast<uint32_t>(part.bytes.size()));
      if (whole) {
        EXPECT_EQ(whole->Pos(), 0);
        done.push_back(BytesOf(whole));
      }
    }
  }
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0], b);  // b has fewer parts and ends first
  EXPECT_EQ(done[1], a);
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.HeldBytes(), 0u);
}

// The list makes room ahead for the size of the message before: whatever
// the sizes that follow, each message comes out whole and no longer than sent,
// and the room made counts against no limit.
TEST(LargeMessageTest, MessagesOfChangingSizeComeOutWhole) {
  // The list allows 100000 held bytes and two open messages. 99999 sits one byte under that limit,
  // and 16377 needs a second part of a single byte.
  TLargeMessageDataList list(100000, 2);
  const size_t sizes[] = {90000, 20000, 90000, 16377, 99999, 33000};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    const std::string payload = Pattern(sizes[i], static_cast<int>(i));
    RefPtr<IRawPacket> whole;
    for (const Part& part : Split(payload, static_cast<uint32_t>(i + 1), 16376)) {
      // No message may come out before its last part is added.
      ASSERT_FALSE(whole);
      whole = list.AddLargePart(part.flags, reinterpret_cast<const uint8_t*>(part.bytes.data()),
                                static_cast<uint32_t>(part.bytes.size()));
    }
    ASSERT_TRUE(whole) << sizes[i];
    EXPECT_EQ(whole->get_Size(), static_cast<int64_t>(sizes[i]));
    EXPECT_EQ(BytesOf(whole), payload) << sizes[i];
    EXPECT_EQ(list.HeldBytes(), 0u);
  }
}

TEST(LargeMessageTest, LastPartOfAnUnknownMessageStandsAlone) {
  TLargeMessageDataList list;
  // Flags 77 have no more-parts bit, and no earlier part has that key. So the part is returned at
  // once as a whole message and nothing is stored.
  RefPtr<IRawPacket> whole = list.AddLargePart(77, reinterpret_cast<const uint8_t*>("xyz"), 3);
  ASSERT_TRUE(whole);
  EXPECT_EQ(BytesOf(whole), "xyz");
  EXPECT_EQ(list.Count(), 0u);
}

TEST(LargeMessageTest, LimitsOnHeldBytesAndOpenMessages) {
  const std::string chunk(1000, 'c');
  const uint8_t* p = reinterpret_cast<const uint8_t*>(chunk.data());
  {
    TLargeMessageDataList list(2500, 10);
    // Two open messages hold 2000 bytes, and another 1000 would make 3000, over the 2500 limit.
    // The third add therefore throws, and held bytes stay at 2000, so the rejected part is not
    // counted.
    EXPECT_FALSE(list.AddLargePart(kFlagMoreParts | 1, p, 1000));
    EXPECT_FALSE(list.AddLargePart(kFlagMoreParts | 2, p, 1000));
    try {
      list.AddLargePart(kFlagMoreParts | 1, p, 1000);
      FAIL() << "held more than the limit";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Large message data exceeds the limit of 2500 bytes");
    }
    EXPECT_EQ(list.HeldBytes(), 2000u);
    // A finished message gives its bytes back.
    EXPECT_TRUE(list.AddLargePart(2, p, 500));
    EXPECT_EQ(list.HeldBytes(), 1000u);
  }
  {
    TLargeMessageDataList list(1u << 30, 3);
    // Opens ids 1 to 3 with one byte each, which fills the limit of three open messages.
    for (uint32_t id = 1; id <= 3; ++id) list.AddLargePart(kFlagMoreParts | id, p, 1);
    try {
      list.AddLargePart(kFlagMoreParts | 4, p, 1);
      FAIL() << "opened more messages than the limit";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Too many large messages in progress (limit 3)");
    }
    // Parts of messages already open still go in.
    EXPECT_FALSE(list.AddLargePart(kFlagMoreParts | 2, p, 1));
    list.Clear();
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(list.HeldBytes(), 0u);
  }
}

TEST(LargeMessageTest, FlagsBeyondTheIdSeparateMessages) {
  // Same id, different payload bits: two messages (the key is all flags but
  // bit 31).
  TLargeMessageDataList list;
  list.AddLargePart(kFlagMoreParts | 3, reinterpret_cast<const uint8_t*>("a"), 1);
  list.AddLargePart(kFlagMoreParts | kFlagCompressed | 3, reinterpret_cast<const uint8_t*>("b"), 1);
  EXPECT_EQ(list.Count(), 2u);
  // The final part with flags 3 matches only the entry without kFlagCompressed and joins that
  // entry's 'a'. The compressed entry stays open.
  EXPECT_EQ(BytesOf(list.AddLargePart(3, reinterpret_cast<const uint8_t*>("c"), 1)), "ac");
}

}  // namespace
}  // namespace vt
