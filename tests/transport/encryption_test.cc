// The connection cipher: answers computed independently from the definitions
// (data/cfs8_vectors.txt, see make_cfs8_vectors.py) and the properties the
// message channel relies on.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/transport/test_util.h"
#include "transport/block_cipher.h"
#include "transport/crypto_library.h"
#include "transport/encryption.h"
#include "transport/haval.h"

namespace vt {
namespace {

using test::Hex;
using test::OwnData;
using test::ReadRecords;
using test::Unhex;

// Maps the cipher names in the vector file to the enum. An unknown name throws, so a mistyped
// record fails the test instead of being skipped.
TEncryptionType TypeOf(const std::string& name) {
  if (name == "tea") return encTea;
  if (name == "3des") return enc3Des;
  if (name == "aes") return encAES;
  throw std::invalid_argument(name);
}

// Lets the cipher API work in place on a string's bytes.
uint8_t* Bytes(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

// Gives the same bytes for a given seed; each byte is the low eight bits of one draw.
std::string RandomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// There are three record kinds. Tea-secret records go through TEncryption with a secret, block
// records encrypt one block in place, and the rest run the CFS8 stream both ways.
TEST(Cfs8, IndependentAnswers) {
  int blocks = 0, streams = 0, secrets = 0;
  for (const auto& r : ReadRecords(OwnData("cfs8_vectors.txt"))) {
    if (r.kind == "tea-secret") {
      TEncryption enc;
      enc.SetEncryption(encTea);
      enc.SetKey(Unhex(r["secret"]));
      std::string data = Unhex(r["pt"]);
      enc.Encrypt(data.data(), data.size());
      EXPECT_EQ(Hex(data), r["ct"]) << "line " << r.line;
      enc.Decrypt(data.data(), data.size());
      EXPECT_EQ(Hex(data), r["pt"]) << "line " << r.line;
      ++secrets;
      continue;
    }
    auto cipher = NewBlockCipher(TypeOf(r["cipher"]));
    std::string key = Unhex(r["key"]);
    cipher->SetKey(Bytes(key), key.size());
    std::string data = Unhex(r["pt"]);
    if (r.kind == "block") {
      ASSERT_EQ(data.size(), cipher->BlockSize());
      cipher->EncryptBlock(Bytes(data), Bytes(data));
      EXPECT_EQ(Hex(data), r["ct"]) << "line " << r.line;
      ++blocks;
    } else {
      cipher->Cfs8Encrypt(Bytes(data), data.size());
      EXPECT_EQ(Hex(data), r["ct"]) << "line " << r.line;
      cipher->Cfs8Decrypt(Bytes(data), data.size());
      EXPECT_EQ(Hex(data), r["pt"]) << "line " << r.line;
      ++streams;
    }
  }
  // Fixed counts make a truncated or partly unparsed vector file fail rather than pass on fewer
  // records.
  EXPECT_EQ(blocks, 12);
  EXPECT_EQ(streams, 54);
  EXPECT_EQ(secrets, 4);
}

// The cipher keys are the hash of the secret with the type's hash function.
TEST(TEncryption, KeyIsTheTypesHashOfTheSecret) {
  const std::string secret = "\x01\x00\x00\x00shared secret bytes";
  struct Case {
    TEncryptionType type;
    std::string digest;
  } cases[] = {
      {encTea, Sha1Digest(secret)},
      {enc3Des, Haval::Digest(4, 192, secret)},
      {encAES, Haval::Digest(5, 256, secret)},
  };
  std::mt19937 rng(3);
  for (auto& c : cases) {
    std::string plain = RandomBytes(rng, 777);
    TEncryption enc;
    enc.SetEncryption(c.type);
    EXPECT_EQ(enc.Encryption(), c.type);
    enc.SetKey(secret);
    std::string via_object = plain;
    enc.Encrypt(via_object.data(), via_object.size());

    // The type's digest is used directly as the key of a standalone cipher. Equal output shows
    // that TEncryption derives its key by exactly that hash.
    auto cipher = NewBlockCipher(c.type);
    cipher->SetKey(Bytes(c.digest), c.digest.size());
    std::string via_cipher = plain;
    cipher->Cfs8Encrypt(Bytes(via_cipher), via_cipher.size());
    EXPECT_EQ(Hex(via_object), Hex(via_cipher)) << "type " << int(c.type);
    // Stops the test passing because both paths left the data unchanged.
    EXPECT_NE(via_object, plain);
  }
}

// A SHA-1 digest is 20 bytes, while the TEA key takes 16. Changing bytes 16 to 19, or dropping
// them, gives the same output, but flipping one bit of byte 15 changes it.
TEST(TEncryption, TeaTakesOnlyTheFirstSixteenDigestBytes) {
  std::string digest = Sha1Digest("secret");
  std::string altered = digest;
  for (size_t i = 16; i < 20; ++i) altered[i] = static_cast<char>(~altered[i]);
  std::string head_altered = digest;
  head_altered[15] = static_cast<char>(head_altered[15] ^ 1);
  auto run = [](std::string key) {
    auto cipher = NewBlockCipher(encTea);
    cipher->SetKey(Bytes(key), key.size());
    std::string data(64, 'x');
    cipher->Cfs8Encrypt(Bytes(data), data.size());
    return data;
  };
  EXPECT_EQ(run(digest), run(altered));
  EXPECT_EQ(run(digest), run(digest.substr(0, 16)));
  EXPECT_NE(run(digest), run(head_altered));
}

TEST(TEncryption, EveryCallStartsAfresh) {
  std::mt19937 rng(5);
  for (TEncryptionType type : {encTea, enc3Des, encAES}) {
    TEncryption enc;
    enc.SetEncryption(type);
    enc.SetKey("key material");
    const std::string plain = RandomBytes(rng, 1500);

    // Encrypting the same plaintext twice gives the same ciphertext, so no feedback state carries
    // over from one call to the next.
    std::string first = plain, second = plain;
    enc.Encrypt(first.data(), first.size());
    enc.Encrypt(second.data(), second.size());
    EXPECT_EQ(first, second) << "type " << int(type);

    // Deciphering in two calls goes wrong from the split on; one call is right.
    const size_t split = 700;
    std::string halves = first;
    // The second Decrypt starts the feedback chain afresh instead of continuing from byte 700, so
    // only the first 700 bytes come back right.
    enc.Decrypt(halves.data(), split);
    enc.Decrypt(halves.data() + split, halves.size() - split);
    EXPECT_EQ(halves.substr(0, split), plain.substr(0, split)) << "type " << int(type);
    EXPECT_NE(halves.substr(split), plain.substr(split)) << "type " << int(type);
    std::string whole = first;
    enc.Decrypt(whole.data(), whole.size());
    EXPECT_EQ(whole, plain) << "type " << int(type);
  }
}

TEST(TEncryption, RoundTripsOverManyLengths) {
  // The decipherer works in chunks of registers and the encipherer in a
  // sliding window; lengths around both borders.
  std::mt19937 rng(9);
  for (TEncryptionType type : {encTea, enc3Des, encAES}) {
    TEncryption sender, receiver;
    sender.SetEncryption(type);
    receiver.SetEncryption(type);
    sender.SetKey("same secret");
    receiver.SetKey("same secret");
    // Sender and receiver are separate objects that share only the secret. Each length is
    // enciphered and deciphered in a single call.
    for (size_t length : {1, 8, 16, 255, 256, 257, 511, 512, 513, 1024, 1025, 70001}) {
      std::string plain = RandomBytes(rng, length), data = plain;
      sender.Encrypt(data.data(), data.size());
      receiver.Decrypt(data.data(), data.size());
      ASSERT_EQ(data, plain) << "type " << int(type) << " length " << length;
    }
    // A different secret must not decipher the data.
    TEncryption stranger;
    stranger.SetEncryption(type);
    stranger.SetKey("other secret");
    std::string plain = RandomBytes(rng, 100), data = plain;
    sender.Encrypt(data.data(), data.size());
    stranger.Decrypt(data.data(), data.size());
    EXPECT_NE(data, plain) << "type " << int(type);
  }
}

// A zero length changes nothing for each keyed type. The default object is encNone, which leaves
// data as it is in both directions, even after a key is set.
TEST(TEncryption, EmptyBufferAndNoCipherChangeNothing) {
  for (TEncryptionType type : {encTea, enc3Des, encAES}) {
    TEncryption enc;
    enc.SetEncryption(type);
    enc.SetKey("k");
    char byte = 'q';
    enc.Encrypt(&byte, 0);
    enc.Decrypt(&byte, 0);
    EXPECT_EQ(byte, 'q');
  }
  TEncryption none;
  EXPECT_EQ(none.Encryption(), encNone);
  std::string data = "plain text";
  none.Encrypt(data.data(), data.size());
  EXPECT_EQ(data, "plain text");
  none.SetKey("anything");
  none.Decrypt(data.data(), data.size());
  EXPECT_EQ(data, "plain text");
}

// Encrypting before any key throws logic_error. Changing the type drops the key, so Decrypt then
// throws too; encNone needs no key at all.
TEST(TEncryption, ChangingTheTypeNeedsANewKey) {
  TEncryption enc;
  enc.SetEncryption(encAES);
  std::string data = "abc";
  EXPECT_THROW(enc.Encrypt(data.data(), data.size()), std::logic_error);
  enc.SetKey("k");
  enc.Encrypt(data.data(), data.size());
  enc.SetEncryption(encTea);
  EXPECT_THROW(enc.Decrypt(data.data(), data.size()), std::logic_error);
  enc.SetEncryption(encNone);
  EXPECT_EQ(enc.Encryption(), encNone);
  EXPECT_NO_THROW(enc.Encrypt(data.data(), data.size()));
}

TEST(TEncryption, UnknownTypeFromThePeerIsRefused) {
  TEncryption enc;
  enc.SetEncryption(encTea);
  // Values outside the enum are refused, and the earlier type stays in force.
  EXPECT_THROW(enc.SetEncryption(static_cast<TEncryptionType>(4)), std::invalid_argument);
  EXPECT_THROW(enc.SetEncryption(static_cast<TEncryptionType>(0xFF)), std::invalid_argument);
  EXPECT_EQ(enc.Encryption(), encTea);
}

// Four threads each run 50 round trips on one object, and every result must match the
// single-thread ciphertext. Each thread counts its failures in its own slot.
TEST(TEncryption, OneObjectSharedByThreadsGivesWholeResults) {
  TEncryption shared;
  shared.SetEncryption(encAES);
  shared.SetKey("threads");
  std::mt19937 rng(13);
  const std::string plain = RandomBytes(rng, 4096);
  std::string expected = plain;
  shared.Encrypt(expected.data(), expected.size());

  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string data = plain;
        shared.Encrypt(data.data(), data.size());
        if (data != expected) ++failures[t];
        shared.Decrypt(data.data(), data.size());
        if (data != plain) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// A cipher without a key throws logic_error for block and stream use. A key one byte shorter than
// KeySize() throws invalid_argument, and encNone has no cipher at all.
TEST(BlockCipher, ShortKeysAreRefusedAndKeylessUseRaises) {
  for (TEncryptionType type : {encTea, enc3Des, encAES}) {
    auto cipher = NewBlockCipher(type);
    uint8_t block[16] = {};
    EXPECT_THROW(cipher->EncryptBlock(block, block), std::logic_error);
    EXPECT_THROW(cipher->Cfs8Encrypt(block, 1), std::logic_error);
    std::string short_key(cipher->KeySize() - 1, 'k');
    EXPECT_THROW(cipher->SetKey(Bytes(short_key), short_key.size()), std::invalid_argument);
  }
  EXPECT_EQ(NewBlockCipher(encNone), nullptr);
}

// Weak DES keys are taken, since the key comes from a hash and set-up must not fail.
TEST(BlockCipher, TripleDesTakesWeakKeys) {
  std::string key = Unhex("0101010101010101fefefefefefefefe1f1f1f1f0e0e0e0e");
  auto cipher = NewBlockCipher(enc3Des);
  ASSERT_NO_THROW(cipher->SetKey(Bytes(key), key.size()));
  std::string data(32, 'w'), plain = data;
  cipher->Cfs8Encrypt(Bytes(data), data.size());
  // The weak key still changes the data, and the CFS8 stream round trips.
  EXPECT_NE(data, plain);
  cipher->Cfs8Decrypt(Bytes(data), data.size());
  EXPECT_EQ(data, plain);
}

}  // namespace
}  // namespace vt
