/*
 * Tests the registry that finds packet formats by name, and the two built-in formats. The binary
 * raw format must give back a packet that writes the same JSON. JSON keeps the structure but not
 * each value's kind. Sample builds the typed packet, with a nested property list, that both round
 * trips send.
 */
#include "packets/packet_formats.h"

#include <gtest/gtest.h>

#include "packets/packet_json.h"
#include "tests/packets/test_util.h"

namespace vt {
namespace {

// A format that converts nothing; it exists only to be registered.
class OtherFormat : public TPacketFormat {
 public:
  RefPtr<IRawPacket> PacketToChannelFormat(const PacketPtr&) const override { return nullptr; }
  PacketPtr ChannelFormatToPacket(const RefPtr<IRawPacket>&) const override { return nullptr; }
};

PacketPtr Sample() {
  PacketPtr p = NewPacket("request");
  p->Put(4101);
  p->Put("admin");
  PacketPtr params = NewPacket();
  params->SetPropValue("user", "admin");
  // 2^40 needs more than 32 bits, so it must stay a 64-bit integer through both formats.
  params->SetPropValue("count", Variant(int64_t{1} << 40));
  params->SetPropValue("ratio", 0.25);
  p->Put(params->AsVariant());
  return p;
}

TEST(PacketFormatsTest, Registry) {
  // Lookups ignore letter case, and an unknown name gives null.
  EXPECT_EQ(TPacketFormatManager::GetPacketFormat("raw"), TRAWPacketFormat::Class());
  EXPECT_EQ(TPacketFormatManager::GetPacketFormat("Json"), TJSONPacketFormat::Class());
  EXPECT_EQ(TPacketFormatManager::GetPacketFormat("XML"), nullptr);
  // Static, so the registered pointer stays valid after the test returns.
  static const OtherFormat other;
  // A name already held by a built-in format keeps the built-in one.
  TPacketFormatManager::RegisterPacketFormatter("RAW", &other);
  EXPECT_EQ(TPacketFormatManager::GetPacketFormat("RAW"), TRAWPacketFormat::Class());
  TPacketFormatManager::RegisterPacketFormatter("Other", &other);
  EXPECT_EQ(TPacketFormatManager::GetPacketFormat("OTHER"), &other);
}

TEST(PacketFormatsTest, RawRoundTrip) {
  TPacketFormatClass raw = TPacketFormatManager::GetPacketFormat("RAW");
  EXPECT_EQ(testing_util::WrittenHex(raw->PacketToChannelFormat(NewPacket())), "28 00");
  PacketPtr sent = Sample();
  RefPtr<IRawPacket> bytes = raw->PacketToChannelFormat(sent);
  EXPECT_GE(bytes->get_Size(), bytes->Pos());
  // The buffer may be larger than what was written. Trimming it to the position and rewinding lets
  // the reader see just the packet.
  bytes->set_Size(bytes->Pos());
  bytes->Reset();
  PacketPtr got = raw->ChannelFormatToPacket(bytes);
  ASSERT_TRUE(got);
  EXPECT_EQ(PacketAsJSON(got, false, false), PacketAsJSON(sent, false, false));
  // 4101 was put as an int and comes back as a word, yet it writes the same JSON.
  EXPECT_EQ(got->GetVar(0).Type(), kVarWord);  // narrowed on the way
  EXPECT_EQ(got->GetPacket(2)->GetPropValue("count").Type(), kVarInt64);
  RefPtr<IRawPacket> cut = testing_util::RawOf({0x28, 0x02, 0x1F});
  // Bytes that end partway through a packet throw, while bytes holding a lone value rather than a
  // packet give null.
  EXPECT_THROW(raw->ChannelFormatToPacket(cut), EPacketError);
  RefPtr<IRawPacket> scalar = testing_util::RawOf({0x1F});
  EXPECT_FALSE(raw->ChannelFormatToPacket(scalar));
}

TEST(PacketFormatsTest, JsonRoundTripKeepsStructureNotKinds) {
  TPacketFormatClass json = TPacketFormatManager::GetPacketFormat("JSON");
  PacketPtr sent = Sample();
  RefPtr<IRawPacket> bytes = json->PacketToChannelFormat(sent);
  const std::string text(reinterpret_cast<const char*>(bytes->RawData()),
                         static_cast<size_t>(bytes->get_Size()));
  // The JSON writer leaves the position at the end of the text.
  EXPECT_EQ(bytes->Pos(), bytes->get_Size());
  EXPECT_EQ(text,
            R"({"request":[4101,"admin",{"user":"admin","count":1099511627776,"ratio":0.25}]})");
  bytes->Reset();
  PacketPtr got = json->ChannelFormatToPacket(bytes);
  EXPECT_EQ(PacketAsJSON(got), text);
  // Read back, the typed packet holds its values as one variant array, and the numbers in it are
  // 64-bit integers.
  EXPECT_EQ(got->GetVar(0).Type(), kVarArray | kVarVariant);  // the values come back as one array
  EXPECT_EQ(got->GetVar(0).Array()->Items()[0].Type(), kVarInt64);

  // Only the bytes behind the position count.
  RefPtr<IRawPacket> prefixed = testing_util::RawOf(testing_util::FromHex("58 58 5B 31 5D"));
  // Moves the position past the first two bytes, so the reader parses only what follows them.
  prefixed->GetAsByte();
  prefixed->GetAsByte();
  EXPECT_EQ(PacketAsJSON(json->ChannelFormatToPacket(prefixed)), "[1]");
  RefPtr<IRawPacket> bad = testing_util::RawOf({'{'});
  EXPECT_THROW(json->ChannelFormatToPacket(bad), Exception);
}

}  // namespace
}  // namespace vt
