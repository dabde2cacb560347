// Big integers in the limb layout the key agreement puts on the wire, and the
// stream form in which a half key travels.
#ifndef VT_TRANSPORT_LARGE_NUMBER_H_
#define VT_TRANSPORT_LARGE_NUMBER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transport/byte_stream.h"

namespace vt {

// Limbs, least significant first; each word normally holds 31 bits.
using TNumberArray = std::vector<uint32_t>;

// A signed integer as sign byte plus magnitude in 31-bit limbs (value =
// sum of limb[i] * 2^(31*i)). The layout is visible on the wire and in the
// derived key bytes, which is why the odd radix is kept.
//
// A number read from a peer may carry limbs with the top bit set or zero
// limbs at the top; such limbs are taken at their face value in the sum
// above, so arithmetic on them is well defined (and gives what a peer that
// carried the excess into the next limb would get).
//
// Arithmetic truncates like C++: a remainder takes the sign of the dividend.
//
// Thread-compatible value type.
class TGInt {
 public:
  static constexpr uint8_t kPositive = 1;  // also zero
  static constexpr uint8_t kNegative = 0xFF;
  static constexpr int kLimbBits = 31;
  static constexpr uint32_t kLimbMask = 0x7FFFFFFF;

  TGInt() = default;  // zero

  // Decimal digits with an optional leading '-'. Raises std::invalid_argument
  // on anything else (including an empty text).
  static TGInt FromDecimal(std::string_view text);
  // The value in decimal, '-' first when negative.
  std::string ToDecimal() const;
  static TGInt FromUInt64(uint64_t value);

  // Raw sign byte as stored; only kNegative (or any byte with the top bit
  // set, as a signed byte below zero) makes the number negative.
  uint8_t Sign() const { return sign_; }
  void SetSign(uint8_t sign) { sign_ = sign; }
  bool IsNegative() const { return (sign_ & 0x80) != 0 && !IsZero(); }
  bool IsZero() const;

  const TNumberArray& Limbs() const { return limbs_; }
  TNumberArray& MutableLimbs() { return limbs_; }

  // Carries excess top bits into the next limb, drops zero limbs at the top,
  // and gives zero the positive sign. Keeps the value.
  void Normalize();

  friend TGInt operator*(const TGInt& a, const TGInt& b);
  // Raises std::domain_error when `b` is zero.
  friend TGInt operator%(const TGInt& a, const TGInt& b);
  friend bool operator==(const TGInt& a, const TGInt& b);  // by value

  // base^exponent mod modulus, normalized; computed by the cipher library's
  // modular exponentiation (any method gives the same value). Raises
  // std::domain_error for a zero modulus and std::invalid_argument for a
  // negative exponent.
  static TGInt PowMod(const TGInt& base, const TGInt& exponent, const TGInt& modulus);

  // Clears the limbs' memory (for secret exponents) and sets zero.
  void Wipe();

 private:
  uint8_t sign_ = kPositive;
  TNumberArray limbs_;
};

// A big number as it travels between the two sides of the key agreement:
//   sign byte, limb count (signed 32-bit little-endian), limbs (each 32-bit
//   little-endian), least significant first.
// Thread-compatible.
class TLargeNumber {
 public:
  // A peer never needs more than the modulus's 33 limbs; this bound stops a
  // hostile count from making the reader allocate before it has any data.
  static constexpr int32_t kMaxLimbCount = 64;

  TLargeNumber() = default;

  TGInt& Number() { return number_; }
  const TGInt& Number() const { return number_; }

  // Three writes: sign, count, limbs (the limbs' write is left out when there
  // are none).
  void SaveToStream(ByteStream& stream) const;

  // Reads a number written by SaveToStream. Contract on bad input: returns
  // false when the sign byte cannot be read, when the count is below 1 or
  // above kMaxLimbCount, or when fewer than count*4 limb bytes arrive; the
  // magnitude is then empty. Never allocates more than kMaxLimbCount limbs.
  // Short reads are continued until the stream delivers nothing. Limbs are
  // kept exactly as they arrive (not normalized). Exceptions from the stream
  // pass through.
  bool LoadFromStream(ByteStream& stream);

 private:
  TGInt number_;
};

}  // namespace vt

#endif  // VT_TRANSPORT_LARGE_NUMBER_H_
