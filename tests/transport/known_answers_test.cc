// Published answers for the standard pieces: SHA-1, AES-256, DES and all
// fifteen HAVAL variants.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "tests/transport/test_util.h"
#include "transport/block_cipher.h"
#include "transport/crypto_library.h"
#include "transport/haval.h"

namespace vt {
namespace {

using test::Hex;
using test::ReadRecords;
using test::SharedCryptoData;
using test::Unhex;

// Gives the cipher and digest calls a view of the string's own bytes. The pointer is good only
// while that string lives and stays unchanged.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(KnownAnswers, Sha1) {
  auto records = ReadRecords(SharedCryptoData("sha1.txt"));
  // The fixed record count stops a truncated or unreadable data file from passing with nothing
  // checked. The other tests do the same.
  ASSERT_EQ(records.size(), 12u);
  for (const auto& r : records) {
    std::string message;
    std::string unit = Unhex(r["msg"]);
    // A record may give a short unit and a repeat count, so very long messages are built here and
    // need not be stored in full. Without a repeat count, the unit is the whole message.
    int repeat = r.has("repeat") ? std::stoi(r["repeat"]) : 1;
    for (int i = 0; i < repeat; ++i) message += unit;
    EXPECT_EQ(Hex(Sha1Digest(message)), r["out"]) << "line " << r.line;
  }
}

TEST(KnownAnswers, Aes256SingleBlocksAndBulk) {
  auto records = ReadRecords(SharedCryptoData("aes256.txt"));
  ASSERT_EQ(records.size(), 25u);
  for (const auto& r : records) {
    auto aes = NewBlockCipher(encAES);
    std::string key = Unhex(r["key"]), pt = Unhex(r["pt"]);
    aes->SetKey(Bytes(key), key.size());
    uint8_t out[16];
    aes->EncryptBlock(Bytes(pt), out);
    EXPECT_EQ(Hex(out, 16), r["ct"]) << "line " << r.line;
    // The many-block path, used when deciphering, must agree block for block.
    std::string three = pt + pt + pt;
    uint8_t bulk[48];
    // Three copies of one plaintext block must give three copies of its ciphertext. That holds
    // only if each block is enciphered on its own, with no chaining between blocks.
    aes->EncryptBlocks(Bytes(three), bulk, 3);
    EXPECT_EQ(Hex(bulk, 48), r["ct"] + r["ct"] + r["ct"]) << "line " << r.line;
  }
}

TEST(KnownAnswers, Des) {
  auto records = ReadRecords(SharedCryptoData("des.txt"));
  ASSERT_EQ(records.size(), 100u);
  for (const auto& r : records) {
    DesEcb des;
    std::string key = Unhex(r["key"]), pt = Unhex(r["pt"]), ct = Unhex(r["ct"]);
    des.SetKey(Bytes(key));
    // The buffer takes its size from the plaintext. It is then reused for decryption, which writes
    // ct.size() bytes back into it.
    std::string out(pt.size(), '\0');
    des.Encrypt(Bytes(pt), reinterpret_cast<uint8_t*>(out.data()), pt.size());
    EXPECT_EQ(Hex(out), r["ct"]) << "line " << r.line;
    des.Decrypt(Bytes(ct), reinterpret_cast<uint8_t*>(out.data()), ct.size());
    EXPECT_EQ(Hex(out), r["pt"]) << "line " << r.line;
  }
}

// Standard 8-bit CFB run over our block ciphers: it proves the key schedule,
// the forward call and the byte order that our own feedback mode builds on.
TEST(KnownAnswers, StandardCfb8OverOurBlockCiphers) {
  // Counts the records actually run. The final check for two stops a renamed cipher in the data
  // file from being skipped silently.
  int checked = 0;
  for (const auto& r : ReadRecords(SharedCryptoData("cfb8.txt"))) {
    std::string key = Unhex(r["key"]), iv = Unhex(r["iv"]), pt = Unhex(r["pt"]);
    std::function<void(const uint8_t*, uint8_t*)> block;
    std::unique_ptr<BlockCipher> aes;
    DesEcb des;
    if (r["cipher"] == "aes256") {
      aes = NewBlockCipher(encAES);
      aes->SetKey(Bytes(key), key.size());
      block = [&](const uint8_t* in, uint8_t* out) { aes->EncryptBlock(in, out); };
    } else if (r["cipher"] == "des") {
      des.SetKey(Bytes(key));
      // One DES block is eight bytes. t has room for a 16-byte AES block, so both ciphers can
      // share it.
      block = [&](const uint8_t* in, uint8_t* out) { des.Encrypt(in, out, 8); };
    } else {
      continue;  // AES-128/192 are not connection ciphers
    }
    // The register starts as the IV and keeps its length: 16 bytes for AES, 8 for DES. Each
    // ciphertext byte is the plaintext byte XOR the first byte of the enciphered register. That
    // ciphertext byte is then appended while the register's first byte drops out.
    std::string reg = iv, out;
    for (char x : pt) {
      uint8_t t[16];
      block(Bytes(reg), t);
      char y = static_cast<char>(x ^ t[0]);
      out.push_back(y);
      reg = reg.substr(1) + y;
    }
    EXPECT_EQ(Hex(out), r["ct"]) << "line " << r.line;
    ++checked;
  }
  EXPECT_EQ(checked, 2);
}

TEST(KnownAnswers, HavalAllVariants) {
  auto records = ReadRecords(SharedCryptoData("haval.txt"));
  // The fifteen variants are the pass counts 3, 4 and 5 times the digest sizes 128, 160, 192, 224
  // and 256 bits. The set catches a data file that leaves one out.
  ASSERT_EQ(records.size(), 137u);
  std::set<std::pair<int, int>> variants;
  for (const auto& r : records) {
    int passes = std::stoi(r["passes"]), bits = std::stoi(r["bits"]);
    variants.insert({passes, bits});
    std::string msg = Unhex(r["msg"]);
    EXPECT_EQ(Hex(Haval::Digest(passes, bits, msg)), r["out"]) << "line " << r.line;
    // Fed in uneven pieces across block borders: the same digest.
    Haval h(passes, bits);
    // Piece sizes run 1, 4, 13, 40, 121, 102, 45, 5 and so on, always between 1 and 131. So pieces
    // start and end at varied offsets within HAVAL's 128-byte blocks. The last piece is cut to
    // what remains.
    for (size_t pos = 0, step = 1; pos < msg.size(); pos += step, step = step * 3 % 131 + 1) {
      h.Update(msg.data() + pos, std::min(step, msg.size() - pos));
    }
    EXPECT_EQ(Hex(h.Finish()), r["out"]) << "line " << r.line << " (pieces)";
  }
  EXPECT_EQ(variants.size(), 15u);
}

TEST(KnownAnswers, HavalCollisionPairs) {
  auto records = ReadRecords(SharedCryptoData("haval-collisions.txt"));
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_NE(r["msg1"], r["msg2"]);
    // Two different messages share one published 3-pass, 128-bit digest. Only an exact
    // implementation reproduces that collision.
    EXPECT_EQ(Hex(Haval::Digest(3, 128, Unhex(r["msg1"]))), r["out"]);
    EXPECT_EQ(Hex(Haval::Digest(3, 128, Unhex(r["msg2"]))), r["out"]);
  }
}

TEST(KnownAnswers, HavalRejectsVariantsThatDoNotExist) {
  for (auto [passes, bits] : {std::pair{2, 128}, {6, 256}, {3, 96}, {5, 288}, {4, 200}}) {
    EXPECT_THROW(Haval(passes, bits), std::invalid_argument) << passes << "/" << bits;
  }
}

}  // namespace
}  // namespace vt
