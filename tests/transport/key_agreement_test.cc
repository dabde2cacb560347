// The Diffie-Hellman agreement: the exponent recipe, the half key and the
// byte form of the secret, checked against the cipher library's arithmetic.
#include <gcrypt.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/transport/mpi.h"
#include "tests/transport/test_util.h"
#include "transport/diffie_hellman.h"

namespace vt {
namespace {

using test::Hex;

using test::Mpi;
using test::ToMpi;

// The 31-bit limbs of a non-negative library number, least significant first.
TNumberArray LimbsOf(const Mpi& x) {
  TNumberArray limbs;
  unsigned bits = gcry_mpi_get_nbits(x.m);
  for (unsigned bit = 0; bit < bits; ++bit) {
    if (bit % 31 == 0) limbs.push_back(0);
    if (gcry_mpi_test_bit(x.m, bit)) limbs.back() |= 1u << (bit % 31);
  }
  return limbs;
}

std::string LittleEndianBytes(const TNumberArray& limbs) {
  std::string s;
  for (uint32_t w : limbs) {
    for (int b = 0; b < 4; ++b) s.push_back(static_cast<char>(w >> (8 * b)));
  }
  return s;
}

// A scripted generator; counts its draws.
struct Script {
  std::vector<uint32_t> values;
  size_t next = 0;
  TDiffieHelmanKeyMaker::RandomSource Source() {
    return [this] { return values.at(next++); };
  }
};

TEST(KeyAgreement, BothSidesDeriveTheSameSecret) {
  for (int round = 0; round < 3; ++round) {
    TDiffieHelmanKeyMaker client, server;
    TLargeNumber client_half, server_half;
    client.GetHalfKey(client_half);
    server.GetHalfKey(server_half);
    EXPECT_NE(client_half.Number(), server_half.Number()) << "two fresh exponents should differ";

    // Through the stream form, as on the wire.
    test::MemoryStream c2s, s2c;
    client_half.SaveToStream(c2s);
    server_half.SaveToStream(s2c);
    TLargeNumber at_server, at_client;
    test::MemoryStream c2s_in(c2s.written()), s2c_in(s2c.written());
    ASSERT_TRUE(at_server.LoadFromStream(c2s_in));
    ASSERT_TRUE(at_client.LoadFromStream(s2c_in));

    std::string client_key = client.GetFullKey(at_client);
    std::string server_key = server.GetFullKey(at_server);
    EXPECT_EQ(client_key, server_key);
    EXPECT_EQ(client_key.size() % 4, 0u);
    EXPECT_LE(client_key.size(), 132u);
    EXPECT_GE(client_key.size(), 4u);
  }
}

TEST(KeyAgreement, ExponentIsDrawnTopLimbFirstAndNeverWithAZeroTop) {
  Script script{
      {0x00000000, 0xF0000000, 0xA2345678, 0x11111111, 0xFFFFFFFF, 0x0ABCDEF0, 0x13572468}};
  TDiffieHelmanKeyMaker maker(script.Source());
  EXPECT_EQ(script.next, script.values.size()) << "two redraws of the top limb, then four limbs";
  // Each draw keeps its low 28 bits; the last four fill limbs 3, 2, 1, 0.
  TNumberArray n = {0x03572468, 0x0ABCDEF0, 0x0FFFFFFF, 0x01111111, 0x02345678};

  TLargeNumber half;
  maker.GetHalfKey(half);
  Mpi a, b, e, expect;
  ToMpi(maker.A().Limbs(), a);
  ToMpi(maker.B().Limbs(), b);
  ToMpi(n, e);
  gcry_mpi_powm(expect.m, a.m, e.m, b.m);
  EXPECT_EQ(half.Number().Limbs(), LimbsOf(expect));
  EXPECT_EQ(half.Number().Sign(), TGInt::kPositive);
}

TEST(KeyAgreement, FullKeyIsTheSecretsLimbsInLittleEndianOrder) {
  Script script{{1, 2, 3, 4, 5}};
  TDiffieHelmanKeyMaker maker(script.Source());
  Mpi b, e, other, secret;
  ToMpi(maker.B().Limbs(), b);
  ToMpi({5, 4, 3, 2, 1}, e);
  // Find a peer number whose secret needs all 33 limbs (most do).
  for (uint32_t seed = 2;; ++seed) {
    TLargeNumber peer;
    peer.Number().MutableLimbs() = {seed, 0x5A5A5A5A, seed * 7};
    ToMpi(peer.Number().Limbs(), other);
    gcry_mpi_powm(secret.m, other.m, e.m, b.m);
    TNumberArray limbs = LimbsOf(secret);
    if (limbs.size() != 33) continue;
    std::string key = maker.GetFullKey(peer);
    ASSERT_EQ(key.size(), 132u);
    EXPECT_EQ(Hex(key), Hex(LittleEndianBytes(limbs)));
    // Not the number's ordinary big-endian bytes.
    unsigned char big_endian[128];
    size_t written = 0;
    gcry_mpi_print(GCRYMPI_FMT_USG, big_endian, sizeof(big_endian), &written, secret.m);
    EXPECT_NE(key.substr(0, written), std::string(reinterpret_cast<char*>(big_endian), written));
    break;
  }
}

TEST(KeyAgreement, ShortAndEmptySecrets) {
  Script script{{9, 8, 7, 6, 5}};
  TDiffieHelmanKeyMaker maker(script.Source());
  TNumberArray b = maker.B().Limbs();
  TNumberArray b_plus_one = b;
  b_plus_one[0] += 1;
  struct Case {
    const char* name;
    TNumberArray peer;
    std::string key;
  } cases[] = {
      {"one", {1}, std::string("\x01\x00\x00\x00", 4)},
      {"one with zero limbs on top", {1, 0, 0}, std::string("\x01\x00\x00\x00", 4)},
      {"B + 1", b_plus_one, std::string("\x01\x00\x00\x00", 4)},
      {"B", b, ""},
      {"zero limb", {0}, ""},
  };
  for (const auto& c : cases) {
    TLargeNumber peer;
    peer.Number().MutableLimbs() = c.peer;
    EXPECT_EQ(Hex(maker.GetFullKey(peer)), Hex(c.key)) << c.name;
  }
}

TEST(KeyAgreement, HostilePeerNumbersGiveAKeyWithoutHarm) {
  Script script{{3, 1, 4, 1, 5}};
  TDiffieHelmanKeyMaker maker(script.Source());
  Mpi b, e, other, secret;
  ToMpi(maker.B().Limbs(), b);
  ToMpi({5, 1, 4, 1, 3}, e);
  TLargeNumber peer;
  peer.Number().SetSign(0xFF);
  peer.Number().MutableLimbs().assign(TLargeNumber::kMaxLimbCount, 0xFFFFFFFF);
  ToMpi(peer.Number().Limbs(), other);  // face value, the sign aside
  gcry_mpi_powm(secret.m, other.m, e.m, b.m);
  // A negative base to an odd power leaves a negative remainder of the same
  // size; the key bytes are its limbs.
  EXPECT_EQ(Hex(maker.GetFullKey(peer)), Hex(LittleEndianBytes(LimbsOf(secret))));
}

}  // namespace
}  // namespace vt
