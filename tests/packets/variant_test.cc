/*
 * Pins the behaviour of Variant and its helpers: which type code each constructor picks, how
 * values convert between types and when conversion throws VariantError, and how values print as
 * text. A randomized check compares FormatFloatGeneral with std::to_chars in fixed notation.
 * Further cases check that copies share bodies while arrays copy on write, that by-reference
 * values are followed, how VarAdd and VarSub pick result types, and how CompareVariants orders
 * mixed types and arrays.
 */
#include "common/lib/variant.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <limits>

#include "common/lib/variant_utils.h"

namespace vt {
namespace {

// int64_t and long long both give Int64. Narrow and UTF-16 literals both give UString, while the
// Ansi and OleStr kinds need their named factories. The final check pins the object size at 16
// bytes.
TEST(VariantTest, KindsOfConstructors) {
  EXPECT_EQ(Variant().Type(), kVarEmpty);
  EXPECT_EQ(Variant::Null().Type(), kVarNull);
  EXPECT_EQ(Variant(int8_t{1}).Type(), kVarShortInt);
  EXPECT_EQ(Variant(uint8_t{1}).Type(), kVarByte);
  EXPECT_EQ(Variant(int16_t{1}).Type(), kVarSmallint);
  EXPECT_EQ(Variant(uint16_t{1}).Type(), kVarWord);
  EXPECT_EQ(Variant(1).Type(), kVarInteger);
  EXPECT_EQ(Variant(1u).Type(), kVarLongWord);
  EXPECT_EQ(Variant(int64_t{1}).Type(), kVarInt64);
  EXPECT_EQ(Variant(1LL).Type(), kVarInt64);
  EXPECT_EQ(Variant(1ULL).Type(), kVarUInt64);
  EXPECT_EQ(Variant(1.0f).Type(), kVarSingle);
  EXPECT_EQ(Variant(1.0).Type(), kVarDouble);
  EXPECT_EQ(Variant(true).Type(), kVarBoolean);
  EXPECT_EQ(Variant("x").Type(), kVarUString);
  EXPECT_EQ(Variant(u"x").Type(), kVarUString);
  EXPECT_EQ(Variant::FromAnsi("x").Type(), kVarString);
  EXPECT_EQ(Variant::FromOleStr(u"x").Type(), kVarOleStr);
  EXPECT_EQ(Variant::FromCurrencyScaled(1).Type(), kVarCurrency);
  EXPECT_EQ(Variant::FromDate(1).Type(), kVarDate);
  EXPECT_EQ(Variant::MakeArray(kVarByte, 3).Type(), kVarArray | kVarByte);
  EXPECT_EQ(sizeof(Variant), 16u);
}

// Halves round to even: 2.5 gives 2, 3.5 gives 4, -2.5 gives -2. Currency is scaled by 10000, so
// 25000 is 2.5 and gives 2. True converts to -1 and Empty to 0. Text is trimmed, "2.5" rounds like
// a double, and "$10" reads as hex 16. An Int64 of 0x100000001 keeps its low 32 bits and gives 1.
TEST(VariantTest, IntegerConversionsRoundHalvesToEvenAndKeepLowBits) {
  struct Case {
    Variant v;
    int32_t want;
  } cases[] = {
      {Variant(2.5), 2},
      {Variant(3.5), 4},
      {Variant(-2.5), -2},
      {Variant(2.4999), 2},
      {Variant(true), -1},
      {Variant(false), 0},
      {Variant(), 0},
      {Variant("42"), 42},
      {Variant(" 7 "), 7},
      {Variant("2.5"), 2},
      {Variant("$10"), 16},
      {Variant(int64_t{0x100000001}), 1},
      {Variant::FromCurrencyScaled(25000), 2},
      {Variant::FromCurrencyScaled(35000), 4},
      {Variant::FromCurrencyScaled(-25000), -2},
      {Variant::FromDate(45000.5), 45000},
      {Variant(1.5f), 2},
  };
  // The message names the failing case's type and text.
  for (const Case& c : cases)
    EXPECT_EQ(c.v.ToInt32(), c.want) << VarTypeName(c.v.Type()) << " " << c.v.ToString();
  // Narrowing or sign changes from integers wrap instead of throwing: -1 becomes 0xFFFFFFFF, and
  // 300 as a byte is 300 - 256 = 44.
  EXPECT_EQ(Variant(-1).ToUInt32(), 0xFFFFFFFFu);
  EXPECT_EQ(Variant(int64_t{-1}).ToUInt64(), UINT64_MAX);
  EXPECT_EQ(Variant(UINT64_MAX).ToInt64(), -1);
  EXPECT_EQ(Variant(300).ToByte(), 44);
  EXPECT_EQ(Variant("18446744073709551615").ToUInt64(), UINT64_MAX);
}

// Null throws, where Empty converts to 0. A double out of Int32 range (1e20) throws rather than
// wrapping like an integer source. Empty text, "inf" and NaN also throw.
TEST(VariantTest, ConversionFailures) {
  EXPECT_THROW(Variant::Null().ToInt32(), VariantError);
  EXPECT_THROW(Variant::Null().ToString(), VariantError);
  EXPECT_THROW(Variant("abc").ToInt32(), VariantError);
  EXPECT_THROW(Variant("").ToDouble(), VariantError);
  EXPECT_THROW(Variant("inf").ToDouble(), VariantError);
  EXPECT_THROW(Variant(1e20).ToInt32(), VariantError);
  EXPECT_THROW(Variant(std::nan("")).ToInt64(), VariantError);
  EXPECT_THROW(Variant::MakeArray(kVarInteger, 1).ToInt32(), VariantError);
}

// Large and small doubles use an uppercase E with no plus sign or padding. A Single prints as
// "0.1", though its value widened to double prints 0.100000001490116. Currency -15000 prints as
// -1.5. A date prints as date only, date and time, or time only (0.25 is 06:00:00). 6e158 prints
// as a plain number.
TEST(VariantTest, TextForms) {
  EXPECT_EQ(Variant(123).ToString(), "123");
  EXPECT_EQ(Variant(UINT64_MAX).ToString(), "18446744073709551615");
  EXPECT_EQ(Variant(true).ToString(), "True");
  EXPECT_EQ(Variant(0.5).ToString(), "0.5");
  EXPECT_EQ(Variant(1e20).ToString(), "1E20");
  EXPECT_EQ(Variant(1.5e-7).ToString(), "1.5E-7");
  EXPECT_EQ(Variant(123456789012345.0).ToString(), "123456789012345");
  EXPECT_EQ(Variant(0.1f).ToString(), "0.1");
  EXPECT_EQ(FormatFloatGeneral(static_cast<double>(0.1f)), "0.100000001490116");
  EXPECT_EQ(Variant::FromCurrencyScaled(-15000).ToString(), "-1.5");
  EXPECT_EQ(Variant::FromDate(45000).ToString(), "2023-03-15");
  EXPECT_EQ(Variant::FromDate(45000.5).ToString(), "2023-03-15 12:00:00");
  EXPECT_EQ(Variant::FromDate(0.25).ToString(), "06:00:00");
  EXPECT_EQ(Variant::FromDate(6e158).ToString(), "6E158");
  EXPECT_EQ(Variant(u"\u00e9").ToString(), "\xc3\xa9");
  EXPECT_EQ(Variant("\xc3\xa9").ToU16String(), u"\u00e9");
}

// Fixed-notation text equals C's "%.15g" (std::to_chars' general form) for
// short decimals, for arbitrary bit patterns and at the edges where the
// exponent or the rounding changes.
TEST(VariantTest, FloatTextMatchesPrintfGeneralInFixedNotation) {
  std::vector<double> values = {0.73,
                                95.5,
                                21.375,
                                12.5,
                                1e-4,
                                0.0001000000000000001,
                                9.99999999999999e-5,
                                0.1,
                                0.3,
                                1.0 / 3,
                                2.0 / 3,
                                100,
                                999999999999999,
                                999999999999999.9,
                                123456789012345.6,
                                0.99999999999999994,
                                0.9999999999999999,
                                1.0000000000000002,
                                5e-324,
                                1.7976931348623157e308,
                                123456.5,
                                0.000123456789012345678};
  // A fixed seed keeps the 20000 random rounds the same on every run.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    // A short decimal at a random scale, and a random bit pattern.
    const int64_t mant = static_cast<int64_t>(rng() % 1000000000000000ull) >> (rng() % 50);
    values.push_back(static_cast<double>(mant) / std::pow(10.0, static_cast<double>(rng() % 22)));
    const uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Random bit patterns that are NaN or infinite are dropped.
    if (std::isfinite(d)) values.push_back(d);
  }
  int compared = 0;
  for (double base : values) {
    // Each value is also tried negated and one step toward zero and toward infinity, to reach the
    // points where rounding or the exponent changes.
    for (double v : {base, -base, std::nextafter(base, 0.0), std::nextafter(base, HUGE_VAL)}) {
      char ref[64];
      const auto r = std::to_chars(ref, ref + sizeof ref, v, std::chars_format::general, 15);
      const std::string expected(ref, r.ptr);
      // Only fixed-notation references are compared. Zero, non-finite values and exponent forms
      // are skipped, since Variant writes exponents in its own E form.
      if (!std::isfinite(v) || v == 0 || expected.find('e') != std::string::npos) continue;
      ASSERT_EQ(FormatFloatGeneral(v), expected) << v;
      ++compared;
    }
  }
  // Guards against the filter discarding nearly every candidate and leaving the check empty.
  EXPECT_GT(compared, 20000);
}

// After b = a, setting b's element leaves a's at 5, so the array is copied on write. Copied
// strings keep the same wide buffer pointer.
TEST(VariantTest, CopiesShareBodiesAndArraysCopyOnWrite) {
  Variant a = Variant::MakeArray(kVarInteger, 2);
  a.MutableArray()->Set(0, Variant(5));
  Variant b = a;
  b.MutableArray()->Set(0, Variant(6));
  EXPECT_EQ(a.Array()->Get(0).ToInt32(), 5);
  EXPECT_EQ(b.Array()->Get(0).ToInt32(), 6);
  Variant s("text");
  Variant t = s;
  EXPECT_EQ(s.WideView().data(), t.WideView().data());
}

TEST(VariantTest, ByReferenceIsFollowed) {
  Variant target(7);
  Variant r = Variant::ByRef(&target);
  EXPECT_TRUE(r.IsByRef());
  // DerefType reports the target's type, and conversions read through the reference to 7.
  EXPECT_EQ(r.DerefType(), kVarInteger);
  EXPECT_EQ(r.ToInt32(), 7);
}

TEST(VariantTest, Arithmetic) {
  // Int64 plus Integer stays Int64. Text plus text concatenates, and Double plus Integer gives
  // Double. Empty acts as 0 (0 - 1 = -1), and Null propagates. Non-numeric text with a number
  // throws.
  EXPECT_EQ(VarAdd(Variant(int64_t{5}), Variant(1)).ToInt64(), 6);
  EXPECT_EQ(VarAdd(Variant(int64_t{5}), Variant(1)).Type(), kVarInt64);
  EXPECT_EQ(VarAdd(Variant("a"), Variant("b")).ToString(), "ab");
  EXPECT_EQ(VarAdd(Variant(1.5), Variant(1)).ToDouble(), 2.5);
  EXPECT_EQ(VarSub(Variant(), Variant(1)).ToInt64(), -1);
  EXPECT_TRUE(VarAdd(Variant::Null(), Variant(1)).IsNull());
  EXPECT_THROW(VarAdd(Variant("text"), Variant(1)), VariantError);
}

// Signed and unsigned integers compare by value, not by bit pattern, and all three string kinds
// compare as text. Empty ranks below Null, and NaN against NaN is NotEqual. Arrays compare element
// by element first: {1,3} is greater than {1,2,0} even though it is shorter.
TEST(CompareVariantsTest, Rules) {
  struct Case {
    Variant a, b;
    VariantRelationship want;
  } cases[] = {
      {Variant(1), Variant(2), kVarLessThan},
      {Variant(int64_t{-1}), Variant(uint64_t{0}), kVarLessThan},
      {Variant(UINT64_MAX), Variant(int64_t{-1}), kVarGreaterThan},
      {Variant(UINT64_MAX), Variant(1.0), kVarGreaterThan},
      {Variant(2), Variant(2.0), kVarEqual},
      {Variant("a"), Variant::FromAnsi("b"), kVarLessThan},
      {Variant("b"), Variant::FromOleStr(u"a"), kVarGreaterThan},
      {Variant(5), Variant("5"), kVarLessThan},  // Integer's code is lower than UString's
      {Variant(), Variant::Null(), kVarLessThan},
      {Variant::FromDate(2), Variant::FromDate(1), kVarGreaterThan},
      {Variant(std::nan("")), Variant(std::nan("")), kVarNotEqual},
      {Variant::ArrayOf({1, 2}), Variant::ArrayOf({1, 3}), kVarLessThan},
      {Variant::ArrayOf({1, 2}), Variant::ArrayOf({1, 2, 0}), kVarLessThan},
      {Variant::ArrayOf({1, 3}), Variant::ArrayOf({1, 2, 0}), kVarGreaterThan},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVariants(c.a, c.b), c.want)
        << VarTypeName(c.a.Type()) << " vs " << VarTypeName(c.b.Type());
  }
  // With the third argument true, length decides first, so {1,3} ranks below {1,2,0}.
  EXPECT_EQ(CompareVariants(Variant::ArrayOf({1, 3}), Variant::ArrayOf({1, 2, 0}), true),
            kVarLessThan);
  // An Unknown holding nullptr raises AssertionFailed, not VariantError.
  EXPECT_THROW(CompareVariants(Variant::FromUnknown(nullptr), Variant(1)), AssertionFailed);
}

}  // namespace
}  // namespace vt
