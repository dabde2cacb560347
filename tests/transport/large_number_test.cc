// Big-number arithmetic (checked against the cipher library's own) and the
// stream form of a half key, including what a hostile peer may send.
#include <gcrypt.h>
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>

#include "tests/transport/mpi.h"
#include "tests/transport/test_util.h"
#include "transport/crypto_library.h"
#include "transport/diffie_hellman.h"
#include "transport/large_number.h"

namespace vt {
namespace {

using test::Hex;
using test::MemoryStream;

using test::Mpi;
using test::ToMpi;

// The signed value of our number, computed by the library.
void ToMpi(const TGInt& x, Mpi& out) {
  // Converts the magnitude from the limbs and negates it when the sign is negative. All
  // comparisons below are therefore on signed values.
  ToMpi(x.Limbs(), out);
  if (x.IsNegative()) gcry_mpi_neg(out.m, out.m);
}

std::string MpiHex(const Mpi& x) {
  unsigned char* text = nullptr;
  // gcry_mpi_aprint allocates the hex text. It is copied into the string and then released with
  // gcry_free.
  gcry_mpi_aprint(GCRYMPI_FMT_HEX, &text, nullptr, x.m);
  std::string s(reinterpret_cast<char*>(text));
  gcry_free(text);
  return s;
}

std::string ValueHex(const TGInt& x) {
  Mpi m;
  ToMpi(x, m);
  return MpiHex(m);
}

// A canonical number has every limb within kLimbMask (31 bits) and a nonzero top limb. Zero is the
// empty array.
bool IsCanonical(const TGInt& x) {
  for (uint32_t w : x.Limbs()) {
    if (w > TGInt::kLimbMask) return false;
  }
  return x.Limbs().empty() || x.Limbs().back() != 0;
}

// Limbs that provoke the rare corners of long division (quotient estimate
// too large, the add-back step) far more often than uniform ones; sometimes
// with the top bit set or zero limbs on top, as a peer might send them.
TGInt Structured(std::mt19937& rng, size_t min_limbs, size_t max_limbs, bool raw) {
  // These are values at the edges of a 31-bit limb: zero, one, each side of 2^30, and the two
  // largest limbs.
  static const uint32_t kSpecial[] = {0,          1,          0x3FFFFFFF, 0x40000000,
                                      0x40000001, 0x7FFFFFFE, 0x7FFFFFFF};
  size_t n = std::uniform_int_distribution<size_t>(min_limbs, max_limbs)(rng);
  TGInt x;
  for (size_t i = 0; i < n; ++i) {
    // Four limbs in five come from the table. The rest are uniform 31-bit values.
    uint32_t w =
        rng() % 5 != 0 ? kSpecial[rng() % 7] : static_cast<uint32_t>(rng()) & TGInt::kLimbMask;
    // In raw numbers, about one limb in eight gets bit 31 set, which puts it outside the canonical
    // range.
    if (raw && rng() % 8 == 0) w |= 0x80000000u;
    x.MutableLimbs().push_back(w);
  }
  // Canonical inputs are given a nonzero top limb. Raw inputs may instead gain an extra zero limb
  // on top.
  if (!raw && !x.Limbs().empty() && x.Limbs().back() == 0) x.MutableLimbs().back() = 1;
  if (raw && rng() % 8 == 0) x.MutableLimbs().push_back(0);
  return x;
}

TEST(TGInt, DecimalTextRoundTrips) {
  struct Case {
    const char* text;
    const char* back;
    size_t limbs;
  } cases[] = {
      {"0", "0", 0},
      {"-0", "0", 0},
      {"000123", "123", 1},
      {"2147483647", "2147483647", 1},
      {"2147483648", "2147483648", 2},
      {"-98765432109876543210987654321", "-98765432109876543210987654321", 4},
      {kDiffieHellmanBase, kDiffieHellmanBase, 13},
      {kDiffieHellmanModulus, kDiffieHellmanModulus, 33},
  };
  for (const auto& c : cases) {
    TGInt x = TGInt::FromDecimal(c.text);
    EXPECT_EQ(x.ToDecimal(), c.back) << c.text;
    // The counts follow from 31-bit limbs. 2^31 - 1 fits in one limb, 2^31 needs {0, 1}, the
    // 29-digit value (about 2^96) needs four, and the 995-bit modulus needs 33.
    EXPECT_EQ(x.Limbs().size(), c.limbs) << c.text;
    EXPECT_TRUE(IsCanonical(x)) << c.text;
  }
  EXPECT_EQ(TGInt::FromDecimal("2147483648").Limbs(), (TNumberArray{0, 1}));
  EXPECT_EQ(TGInt::FromDecimal("-5").Sign(), TGInt::kNegative);
  EXPECT_EQ(TGInt::FromDecimal("-0").Sign(), TGInt::kPositive);
  // Empty text, a lone or doubled minus, a plus sign, a space on either side and a letter must
  // each throw.
  for (const char* bad : {"", "-", "12a", " 1", "+1", "1 ", "--1"}) {
    EXPECT_THROW(TGInt::FromDecimal(bad), std::invalid_argument) << "'" << bad << "'";
  }
}

TEST(TGInt, ModulusIsTheThreeHundredDigitSafePrime) {
  Mpi b, q;
  ToMpi(TGInt::FromDecimal(kDiffieHellmanModulus), b);
  // A 995-bit number has 300 decimal digits. gcry_prime_check returns 0 when the number passes.
  EXPECT_EQ(gcry_mpi_get_nbits(b.m), 995u);
  EXPECT_EQ(gcry_prime_check(b.m, 0), 0u);
  // Sets q = (B - 1) / 2. B is a safe prime only if q is prime as well.
  gcry_mpi_sub_ui(q.m, b.m, 1);
  gcry_mpi_rshift(q.m, q.m, 1);
  EXPECT_EQ(gcry_prime_check(q.m, 0), 0u);
}

TEST(TGInt, ArithmeticAgreesWithTheLibrary) {
  std::mt19937 rng(7);
  Mpi ma, mb, expect;
  for (int i = 0; i < 20000; ++i) {
    // Every third case uses raw limbs, so results must come out canonical even from non-canonical
    // inputs.
    bool raw = i % 3 == 0;
    TGInt a = Structured(rng, 0, 12, raw);
    TGInt b = Structured(rng, 1, 7, raw);
    ToMpi(a, ma);
    ToMpi(b, mb);

    TGInt product = a * b;
    gcry_mpi_mul(expect.m, ma.m, mb.m);
    ASSERT_EQ(ValueHex(product), MpiHex(expect)) << "a*b, case " << i;
    ASSERT_TRUE(IsCanonical(product));

    // A raw divisor can consist of zero limbs only, so the remainder check is skipped when the
    // library sees zero.
    if (gcry_mpi_cmp_ui(mb.m, 0) == 0) continue;
    TGInt rest = a % b;
    gcry_mpi_mod(expect.m, ma.m, mb.m);
    ASSERT_EQ(ValueHex(rest), MpiHex(expect))
        << "a%b, case " << i << " a=" << a.ToDecimal() << " b=" << b.ToDecimal();
    ASSERT_TRUE(IsCanonical(rest));
  }
}

TEST(TGInt, PowModAgreesWithTheLibrary) {
  std::mt19937 rng(11);
  TGInt modulus = TGInt::FromDecimal(kDiffieHellmanModulus);
  Mpi mm, mbase, mexp, expect;
  ToMpi(modulus, mm);
  for (int i = 0; i < 60; ++i) {
    // Bases as a peer might send them: up to 64 raw limbs, so above B too.
    TGInt base = Structured(rng, 0, 64, i % 2 == 0);
    TGInt exponent = Structured(rng, 0, 5, false);
    // Every fourth case swaps the fixed modulus for a small random one. A zero modulus is then
    // skipped.
    TGInt m = i % 4 == 3 ? Structured(rng, 1, 9, false) : modulus;
    ToMpi(base, mbase);
    ToMpi(exponent, mexp);
    ToMpi(m, mm);
    if (gcry_mpi_cmp_ui(mm.m, 0) == 0) continue;
    gcry_mpi_powm(expect.m, mbase.m, mexp.m, mm.m);
    TGInt result = TGInt::PowMod(base, exponent, m);
    ASSERT_EQ(ValueHex(result), MpiHex(expect)) << "case " << i;
    ASSERT_TRUE(IsCanonical(result));
  }
}

TEST(TGInt, SignsFollowTruncatingDivision) {
  struct Case {
    const char *a, *b, *product, *rest;
  } cases[] = {
      {"-17", "5", "-85", "-2"}, {"17", "-5", "-85", "2"}, {"-17", "-5", "85", "-2"},
      {"-15", "5", "-75", "0"},  {"0", "-5", "0", "0"},
  };
  // Remainders take the dividend's sign, with the quotient truncated toward zero: -17 = 5 * -3 +
  // -2 and 17 = -5 * -3 + 2.
  for (const auto& c : cases) {
    TGInt a = TGInt::FromDecimal(c.a), b = TGInt::FromDecimal(c.b);
    EXPECT_EQ((a * b).ToDecimal(), c.product) << c.a << "*" << c.b;
    EXPECT_EQ((a % b).ToDecimal(), c.rest) << c.a << "%" << c.b;
  }
  auto pm = [](const char* b, const char* e, const char* m) {
    return TGInt::PowMod(TGInt::FromDecimal(b), TGInt::FromDecimal(e), TGInt::FromDecimal(m))
        .ToDecimal();
  };
  // (-3)^3 = -27 = 7 * -3 - 6, so the odd power keeps the negative remainder. The even power 9
  // gives 2.
  EXPECT_EQ(pm("-3", "3", "7"), "-6");
  EXPECT_EQ(pm("-3", "2", "7"), "2");
  EXPECT_EQ(pm("5", "0", "7"), "1");
  // Modulus 1 gives 0 even for exponent 0, because 1 % 1 is 0. With modulus -1000, the value 123
  // stays 123 because the dividend's sign rules.
  EXPECT_EQ(pm("5", "0", "1"), "0");
  EXPECT_EQ(pm("0", "9", "7"), "0");
  EXPECT_EQ(pm("7", "5", "7"), "0");
  EXPECT_EQ(pm("123", "1", "-1000"), "123");
  EXPECT_THROW(pm("2", "3", "0"), std::domain_error);
  EXPECT_THROW(pm("2", "-3", "7"), std::invalid_argument);
  EXPECT_THROW(TGInt::FromDecimal("2") % TGInt(), std::domain_error);
}

TEST(TGInt, NormalizeCarriesTopBitsAndDropsZeroLimbs) {
  TGInt x;
  x.MutableLimbs() = {0xFFFFFFFF, 0x80000000, 0, 0};
  std::string before = ValueHex(x);
  // 0xFFFFFFFF becomes 0x7FFFFFFF and carries 1 into the next limb. That limb becomes 0x80000001,
  // keeps 1 and carries 1 into the first zero limb. The last zero limb is then dropped.
  x.Normalize();
  EXPECT_EQ(x.Limbs(), (TNumberArray{0x7FFFFFFF, 1, 1}));
  EXPECT_EQ(ValueHex(x), before);

  TGInt zero;
  zero.SetSign(TGInt::kNegative);
  zero.MutableLimbs() = {0, 0};
  // A negative zero ends with empty limbs and a positive sign, so zero has only one form.
  zero.Normalize();
  EXPECT_TRUE(zero.Limbs().empty());
  EXPECT_EQ(zero.Sign(), TGInt::kPositive);
}

// --- Stream form ------------------------------------------------------------

std::string Le32(int32_t v) {
  // The unsigned copy keeps the shifts well defined for counts such as -1 and INT_MIN. Bytes come
  // out least significant first.
  uint32_t u = static_cast<uint32_t>(v);
  return std::string{static_cast<char>(u), static_cast<char>(u >> 8), static_cast<char>(u >> 16),
                     static_cast<char>(u >> 24)};
}

std::string Limbs(int count, uint32_t first = 0x01020304) {
  std::string s;
  for (int i = 0; i < count; ++i) s += Le32(static_cast<int32_t>(first + static_cast<uint32_t>(i)));
  return s;
}

TEST(TLargeNumber, SaveWritesSignCountAndLittleEndianLimbs) {
  TLargeNumber n;
  n.Number().MutableLimbs() = {1, 0x7FFFFFFF};
  MemoryStream out;
  n.SaveToStream(out);
  // The layout is a sign byte, a 32-bit little-endian limb count, then each limb little-endian. So
  // 0x7FFFFFFF is written as ff ff ff 7f.
  EXPECT_EQ(Hex(out.written()),
            "01"
            "02000000"
            "01000000"
            "ffffff7f");
  EXPECT_EQ(out.writes(), 3);

  TLargeNumber negative;
  // 2^31 needs the limbs {0, 1}, and the negative sign is written as ff.
  negative.Number() = TGInt::FromDecimal("-2147483648");
  MemoryStream out2;
  negative.SaveToStream(out2);
  EXPECT_EQ(Hex(out2.written()),
            "ff"
            "02000000"
            "00000000"
            "01000000");
}

TEST(TLargeNumber, LoadFromStreamRules) {
  const std::string one = "\x01";
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    size_t limbs;
    size_t consumed;  // bytes the reader took from the stream
  } cases[] = {
      {"empty stream", "", false, 0, 0},
      {"sign only", one, false, 0, 1},
      {"short count", one + std::string("\x05\x00", 2), false, 0, 3},
      {"count 0", one + Le32(0) + Limbs(2), false, 0, 5},
      {"count -1", one + Le32(-1) + Limbs(2), false, 0, 5},
      {"count INT_MIN", one + Le32(INT_MIN) + Limbs(2), false, 0, 5},
      {"count 65 (bound is 64)", one + Le32(65) + Limbs(65), false, 0, 5},
      {"count 0x7fffffff", one + Le32(0x7FFFFFFF) + Limbs(4), false, 0, 5},
      {"count 33, 100 bytes", one + Le32(33) + Limbs(33).substr(0, 100), false, 0, 105},
      {"count 1", one + Le32(1) + Limbs(1), true, 1, 9},
      {"count 33", one + Le32(33) + Limbs(33), true, 33, 137},
      {"count 64", one + Le32(64) + Limbs(64), true, 64, 261},
      {"trailing bytes stay", one + Le32(2) + Limbs(3), true, 2, 13},
  };
  // A count outside 1 to 64 fails after only the five header bytes. A short body fails after
  // taking what there is: 100 of 132 limb bytes, 105 bytes in all. A valid count reads exactly 5 +
  // 4 * count bytes (261 for 64) and leaves any extra limb in the stream.
  for (const auto& c : cases) {
    // Each case runs with three chunk sizes, so the header and limbs arrive split in different
    // ways.
    for (int32_t chunk : {1 << 30, 1, 3}) {
      TLargeNumber n;
      n.Number().MutableLimbs() = {9, 9, 9};  // stale content must go
      MemoryStream in(c.bytes, chunk);
      EXPECT_EQ(n.LoadFromStream(in), c.ok) << c.name << " chunk " << chunk;
      EXPECT_EQ(n.Number().Limbs().size(), c.limbs) << c.name << " chunk " << chunk;
      EXPECT_EQ(in.position(), c.consumed) << c.name << " chunk " << chunk;
    }
  }
}

TEST(TLargeNumber, LimbsAreKeptExactlyAsTheyArrive) {
  // The input has sign 0xFF, a limb with bit 31 set and two zero limbs on top. None of this is
  // normalized on load, so saving gives back the same bytes.
  std::string bytes =
      std::string("\xff") + Le32(3) + Le32(static_cast<int32_t>(0xFFFFFFFF)) + Le32(0) + Le32(0);
  TLargeNumber n;
  MemoryStream in(bytes, 2);
  ASSERT_TRUE(n.LoadFromStream(in));
  EXPECT_EQ(n.Number().Sign(), 0xFF);
  EXPECT_EQ(n.Number().Limbs(), (TNumberArray{0xFFFFFFFF, 0, 0}));
  MemoryStream out;
  n.SaveToStream(out);
  EXPECT_EQ(out.written(), bytes);
}

TEST(TLargeNumber, StreamFailureIsFalse) {
  struct Failing : ByteStream {
    // When every read fails, the load returns false.
    int32_t Read(void*, int32_t) override { return -1; }
    int32_t Write(const void*, int32_t count) override { return count; }
  } failing;
  TLargeNumber n;
  EXPECT_FALSE(n.LoadFromStream(failing));

  // Fails after the header: the number must not keep half-read limbs.
  struct FailAfter : MemoryStream {
    using MemoryStream::MemoryStream;
    int32_t Read(void* b, int32_t c) override {
      // Reads fail once the five header bytes are taken. So the count of 2 arrives but no limb
      // does.
      return position() >= 5 ? -1 : MemoryStream::Read(b, c);
    }
  } fail_after(std::string("\x01") + Le32(2) + Limbs(2));
  EXPECT_FALSE(n.LoadFromStream(fail_after));
  EXPECT_TRUE(n.Number().Limbs().empty());
}

}  // namespace
}  // namespace vt
