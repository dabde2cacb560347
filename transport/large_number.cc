/*
 * Implements signed big integers stored as 31-bit limbs, and their stream form. Each operation
 * first copies its operands through Canonical, so limbs from a peer with the top bit set, or zero
 * limbs on top, become canonical magnitudes before the magnitude helpers run. Make then attaches
 * the sign and gives zero the positive one. PowMod converts magnitudes to the cipher library's
 * numbers through big-endian bytes, lets the library exponentiate, converts back, and wipes the
 * secret buffers. TLargeNumber writes and reads a sign byte, a limb count and the raw limbs, and
 * checks the count before reading any limb.
 */
#include "transport/large_number.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <vector>

#include <gcrypt.h>

#include "platform/error.h"
#include "transport/crypto_library.h"

namespace vt {

namespace {

constexpr uint32_t kMask = TGInt::kLimbMask;
constexpr int kBits = TGInt::kLimbBits;

// Magnitudes below are canonical: every limb below 2^31, no zero limb on top.

void Trim(TNumberArray& a) {
  while (!a.empty() && a.back() == 0) a.pop_back();
}

// Folds limbs that arrived with the top bit set into the next limb.
TNumberArray Canonical(const TNumberArray& in) {
  TNumberArray out;
  out.reserve(in.size() + 1);
  uint64_t carry = 0;
  for (uint32_t w : in) {
    // Example: input [0x80000001] gives out[0] = 1 and carry 1, so the result is [1, 1], which is
    // 2^31 + 1.
    uint64_t t = static_cast<uint64_t>(w) + carry;
    out.push_back(static_cast<uint32_t>(t & kMask));
    carry = t >> kBits;
  }
  while (carry != 0) {
    out.push_back(static_cast<uint32_t>(carry & kMask));
    carry >>= kBits;
  }
  Trim(out);
  return out;
}

// Comparing sizes first is only valid for canonical inputs, because no zero limb sits on top.
int CompareMag(const TNumberArray& a, const TNumberArray& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

TNumberArray MulMag(const TNumberArray& a, const TNumberArray& b) {
  if (a.empty() || b.empty()) return {};
  // a.size() + b.size() limbs always hold the product, so the carry loop below stays inside r.
  TNumberArray r(a.size() + b.size(), 0);
  for (size_t i = 0; i < a.size(); ++i) {
    uint64_t carry = 0;
    const uint64_t ai = a[i];
    for (size_t j = 0; j < b.size(); ++j) {
      // < 2^62 + 2^31 + 2^32: no overflow.
      uint64_t t = ai * b[j] + r[i + j] + carry;
      r[i + j] = static_cast<uint32_t>(t & kMask);
      carry = t >> kBits;
    }
    size_t k = i + b.size();
    while (carry != 0) {
      uint64_t t = r[k] + carry;
      r[k++] = static_cast<uint32_t>(t & kMask);
      carry = t >> kBits;
    }
  }
  Trim(r);
  return r;
}

// Multiplies by `factor` (< 2^31) and adds `addend` (< 2^31) in place.
void MulAddSmall(TNumberArray& a, uint32_t factor, uint32_t addend) {
  // Starting the carry with `addend` adds it in the same pass. FromDecimal on "12": [] becomes
  // [1], then 1*10+2 gives [12].
  uint64_t carry = addend;
  for (uint32_t& w : a) {
    uint64_t t = static_cast<uint64_t>(w) * factor + carry;
    w = static_cast<uint32_t>(t & kMask);
    carry = t >> kBits;
  }
  while (carry != 0) {
    a.push_back(static_cast<uint32_t>(carry & kMask));
    carry >>= kBits;
  }
}

// Divides in place by `divisor` (0 < divisor < 2^31); returns the remainder.
uint32_t DivSmall(TNumberArray& a, uint32_t divisor) {
  // r stays below divisor < 2^31, so (r << 31) | a[i] stays below 2^62 and fits in 64 bits.
  uint64_t r = 0;
  for (size_t i = a.size(); i-- > 0;) {
    uint64_t cur = (r << kBits) | a[i];
    a[i] = static_cast<uint32_t>(cur / divisor);
    r = cur % divisor;
  }
  Trim(a);
  return static_cast<uint32_t>(r);
}

// u mod v (v not zero): long division in radix 2^31 (Knuth, vol. 2, 4.3.1,
// algorithm D), keeping only the remainder.
TNumberArray RemMag(const TNumberArray& u, const TNumberArray& v) {
  // A dividend smaller than the divisor is its own remainder; a single-limb divisor goes through
  // DivSmall.
  if (CompareMag(u, v) < 0) return u;
  const size_t n = v.size();
  if (n == 1) {
    TNumberArray q = u;
    uint32_t r = DivSmall(q, v[0]);
    return r == 0 ? TNumberArray{} : TNumberArray{r};
  }
  // m + 1 is the number of quotient limbs, one per pass of the main loop.
  const size_t m = u.size() - n;
  // Shift so that the divisor's top limb has its bit 30 set; this keeps the
  // quotient estimate at most two too large.
  const int s = std::countl_zero(v[n - 1]) - 1;
  const int rs = kBits - s;  // 1..31; shifting a 32-bit word by 31 is defined
  TNumberArray vn(n), un(m + n + 1);
  for (size_t i = n - 1; i > 0; --i) vn[i] = ((v[i] << s) | (v[i - 1] >> rs)) & kMask;
  vn[0] = (v[0] << s) & kMask;
  // un has one limb more than u to take the bits shifted out of u's top limb.
  un[m + n] = u[m + n - 1] >> rs;
  for (size_t i = m + n - 1; i > 0; --i) un[i] = ((u[i] << s) | (u[i - 1] >> rs)) & kMask;
  un[0] = (u[0] << s) & kMask;

  const uint64_t vtop = vn[n - 1], vnext = vn[n - 2];
  // Each pass estimates one quotient limb from the top two remainder limbs, divided by the
  // divisor's top limb.
  for (size_t j = m + 1; j-- > 0;) {
    uint64_t num = (static_cast<uint64_t>(un[j + n]) << kBits) | un[j + n - 1];
    uint64_t qhat = num / vtop;
    uint64_t rhat = num % vtop;
    // The test against the second divisor limb trims qhat. Once rhat no longer fits in one limb,
    // that test cannot succeed any more, so the loop stops.
    while (qhat > kMask || qhat * vnext > ((rhat << kBits) | un[j + n - 2])) {
      --qhat;
      rhat += vtop;
      if (rhat > kMask) break;
    }
    // Subtracts qhat * vn from un[j..j+n]. The borrow carries the product's high part plus one
    // whenever the low difference went negative.
    int64_t borrow = 0;
    for (size_t i = 0; i < n; ++i) {
      uint64_t p = qhat * vn[i];
      int64_t t = static_cast<int64_t>(un[i + j]) - borrow - static_cast<int64_t>(p & kMask);
      un[i + j] = static_cast<uint32_t>(t & kMask);
      borrow = static_cast<int64_t>(p >> kBits) - (t >> kBits);
    }
    int64_t top = static_cast<int64_t>(un[j + n]) - borrow;
    if (top < 0) {
      // The estimate was one too large: add the divisor back once.
      uint64_t carry = 0;
      for (size_t i = 0; i < n; ++i) {
        uint64_t t = static_cast<uint64_t>(un[i + j]) + vn[i] + carry;
        un[i + j] = static_cast<uint32_t>(t & kMask);
        carry = t >> kBits;
      }
      top += static_cast<int64_t>(carry);
    }
    // Masking drops the carry out of the add-back, leaving the top limb of the partial remainder.
    un[j + n] = static_cast<uint32_t>(top & kMask);
  }
  // Only un's low n limbs remain; shifting them back right by s gives the remainder.
  TNumberArray r(n);
  for (size_t i = 0; i + 1 < n; ++i) r[i] = ((un[i] >> s) | (un[i + 1] << rs)) & kMask;
  r[n - 1] = un[n - 1] >> s;
  Trim(r);
  return r;
}

// Zero never gets the negative sign, so "-0" and a zero product both come out positive.
TGInt Make(bool negative, TNumberArray mag) {
  TGInt r;
  r.MutableLimbs() = std::move(mag);
  r.SetSign(negative && !r.Limbs().empty() ? TGInt::kNegative : TGInt::kPositive);
  return r;
}

}  // namespace

// A lone "-" leaves the text empty and is rejected like an empty string.
TGInt TGInt::FromDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty()) throw InvalidArgument("empty decimal number");
  TNumberArray mag;
  for (char c : text) {
    if (c < '0' || c > '9') throw InvalidArgument("invalid decimal digit");
    MulAddSmall(mag, 10, static_cast<uint32_t>(c - '0'));
  }
  Trim(mag);
  return Make(negative, std::move(mag));
}

// Example: 2^32 gives limbs [0, 2], since 2^32 = 2 * 2^31.
TGInt TGInt::FromUInt64(uint64_t value) {
  TNumberArray mag;
  while (value != 0) {
    mag.push_back(static_cast<uint32_t>(value & kMask));
    value >>= kBits;
  }
  return Make(false, std::move(mag));
}

// Each DivSmall by 10^9 yields nine decimal digits, least significant first. The digits are
// reversed at the end. Zeros are padded unless the chunk is the topmost. Example: 1000000005 gives
// chunk 5 with [1] left, which emits "500000000". Then chunk 1 emits "1". Reversed, this is
// "1000000005".
std::string TGInt::ToDecimal() const {
  TNumberArray mag = Canonical(limbs_);
  if (mag.empty()) return "0";
  std::string digits;
  while (!mag.empty()) {
    uint32_t chunk = DivSmall(mag, 1000000000);
    for (int i = 0; i < 9; ++i) {
      digits.push_back(static_cast<char>('0' + chunk % 10));
      chunk /= 10;
      if (mag.empty() && chunk == 0) break;
    }
  }
  if (IsNegative()) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

bool TGInt::IsZero() const {
  return std::all_of(limbs_.begin(), limbs_.end(), [](uint32_t w) { return w == 0; });
}

void TGInt::Normalize() {
  // The sign is read before the limbs are rebuilt; the value does not change, so the answer holds.
  bool negative = IsNegative();
  limbs_ = Canonical(limbs_);
  sign_ = negative && !limbs_.empty() ? kNegative : kPositive;
}

TGInt operator*(const TGInt& a, const TGInt& b) {
  // The result is negative when exactly one operand is negative; Make clears the sign of a zero
  // product.
  return Make(a.IsNegative() != b.IsNegative(), MulMag(Canonical(a.limbs_), Canonical(b.limbs_)));
}

TGInt operator%(const TGInt& a, const TGInt& b) {
  TNumberArray d = Canonical(b.limbs_);
  if (d.empty()) throw DomainError("division by zero");
  // The remainder takes the dividend's sign, as C++ does: -7 % 3 is -1.
  return Make(a.IsNegative(), RemMag(Canonical(a.limbs_), d));
}

bool operator==(const TGInt& a, const TGInt& b) {
  // IsNegative is false for zero, so zeros with different sign bytes compare equal.
  return a.IsNegative() == b.IsNegative() &&
         CompareMag(Canonical(a.limbs_), Canonical(b.limbs_)) == 0;
}

namespace {

// Canonical 31-bit limbs <-> the cipher library's numbers, through the
// unsigned big-endian byte form both sides know. The byte buffers may hold a
// secret exponent and are wiped.
gcry_mpi_t ToMpi(const TNumberArray& mag) {
  // The limbs are packed little-endian into bytes through a bit accumulator, then reversed to
  // big-endian. Example: limb [1] gives 00 00 00 01; the final partial byte can add leading zero
  // bytes.
  std::vector<uint8_t> bytes;
  bytes.reserve(mag.size() * 4 + 1);
  uint64_t acc = 0;
  int bits = 0;
  for (uint32_t limb : mag) {
    acc |= static_cast<uint64_t>(limb) << bits;
    bits += kBits;
    while (bits >= 8) {
      bytes.push_back(static_cast<uint8_t>(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) bytes.push_back(static_cast<uint8_t>(acc));
  std::reverse(bytes.begin(), bytes.end());
  gcry_mpi_t m = nullptr;
  // An empty magnitude is scanned from zero bytes, which gives the library's zero.
  gcry_error_t rc = bytes.empty()
                        ? gcry_mpi_scan(&m, GCRYMPI_FMT_USG, "", 0, nullptr)
                        : gcry_mpi_scan(&m, GCRYMPI_FMT_USG, bytes.data(), bytes.size(), nullptr);
  SecureWipe(bytes.data(), bytes.size());
  if (rc != 0) throw RuntimeError("big number conversion failed");
  return m;
}

TNumberArray FromMpi(gcry_mpi_t m) {
  // A zero number has no bits, so size is 0 and the print is skipped.
  size_t size = (gcry_mpi_get_nbits(m) + 7) / 8;
  std::vector<uint8_t> bytes(size);
  size_t written = 0;
  if (size > 0 && gcry_mpi_print(GCRYMPI_FMT_USG, bytes.data(), bytes.size(), &written, m) != 0)
    throw RuntimeError("big number conversion failed");
  bytes.resize(written);
  TNumberArray mag;
  mag.reserve(written * 8 / kBits + 1);
  uint64_t acc = 0;
  int bits = 0;
  // Bytes are taken from the end, least significant first, and regrouped into 31-bit limbs.
  for (size_t i = bytes.size(); i-- > 0;) {
    acc |= static_cast<uint64_t>(bytes[i]) << bits;
    bits += 8;
    if (bits >= kBits) {
      mag.push_back(static_cast<uint32_t>(acc & kMask));
      acc >>= kBits;
      bits -= kBits;
    }
  }
  if (bits > 0) mag.push_back(static_cast<uint32_t>(acc));
  SecureWipe(bytes.data(), bytes.size());
  Trim(mag);
  return mag;
}

// Releases the library's numbers; the secret one is cleared first.
struct MpiHolder {
  gcry_mpi_t m;
  bool secret;
  ~MpiHolder() {
    if (secret) gcry_mpi_set_ui(m, 0);
    gcry_mpi_release(m);
  }
};

}  // namespace

// The modulus and exponent are checked before the library is initialized, so bad arguments raise
// without touching it.
TGInt TGInt::PowMod(const TGInt& base, const TGInt& exponent, const TGInt& modulus) {
  TNumberArray mod = Canonical(modulus.limbs_);
  if (mod.empty()) throw DomainError("division by zero");
  if (exponent.IsNegative()) throw InvalidArgument("negative exponent");
  InitCryptoLibrary();
  TNumberArray exp = Canonical(exponent.limbs_);
  // Everything mod 1 is 0, also x^0.
  if (mod.size() == 1 && mod[0] == 1) return TGInt();
  MpiHolder b{ToMpi(Canonical(base.limbs_)), false};
  MpiHolder e{ToMpi(exp), true};
  MpiHolder m{ToMpi(mod), false};
  // The result buffer is flagged secret, so it is cleared before release like the exponent.
  MpiHolder r{gcry_mpi_new(0), true};
  gcry_mpi_powm(r.m, b.m, e.m, m.m);
  TNumberArray result = FromMpi(r.m);
  // (-x)^e = -(x^e) for odd e; the remainder keeps that sign.
  bool negative = base.IsNegative() && !exp.empty() && (exp[0] & 1) != 0;
  // exp is a canonical copy of the exponent and is wiped here; the caller's exponent is left as it
  // is.
  SecureWipe(exp.data(), exp.size() * sizeof(uint32_t));
  return Make(negative, std::move(result));
}

void TGInt::Wipe() {
  SecureWipe(limbs_.data(), limbs_.size() * sizeof(uint32_t));
  limbs_.clear();
  sign_ = kPositive;
}

// ---------------------------------------------------------------------------

namespace {

// Keeps reading until `count` bytes are in or the stream delivers nothing.
// Returns the bytes read, or the stream's negative result on failure.
int32_t ReadFully(ByteStream& stream, uint8_t* buffer, int32_t count) {
  int32_t total = 0;
  while (total < count) {
    int32_t r = stream.Read(buffer + total, count - total);
    if (r < 0) return r;
    // A zero-byte read ends the loop with a partial count; callers compare that count with what
    // they asked for.
    if (r == 0) break;
    if (r > count - total) return -1;  // a stream that claims more than asked is broken
    total += r;
  }
  return total;
}

}  // namespace

// Limbs are written exactly as stored, not normalized. The count and each limb are 32-bit
// little-endian; a count of 2 is written as 02 00 00 00.
void TLargeNumber::SaveToStream(ByteStream& stream) const {
  const TNumberArray& limbs = number_.Limbs();
  uint8_t sign = number_.Sign();
  stream.Write(&sign, 1);
  uint32_t n = static_cast<uint32_t>(limbs.size());
  uint8_t count[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                      static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
  stream.Write(count, 4);
  if (limbs.empty()) return;
  std::vector<uint8_t> bytes(limbs.size() * 4);
  for (size_t i = 0; i < limbs.size(); ++i) {
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<uint8_t>(limbs[i] >> (8 * b));
  }
  stream.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
}

bool TLargeNumber::LoadFromStream(ByteStream& stream) {
  TNumberArray& limbs = number_.MutableLimbs();
  // Clearing first means every failure return leaves an empty magnitude.
  limbs.clear();
  uint8_t sign = 0;
  int32_t r = ReadFully(stream, &sign, 1);
  if (r < 0) return false;
  // If the sign byte is missing, the old sign stays. The count read that follows then gets nothing
  // and fails.
  if (r == 1) number_.SetSign(sign);

  uint8_t raw_count[4] = {0, 0, 0, 0};
  int32_t count = 0;
  if (ReadFully(stream, raw_count, 4) == 4) {
    count = static_cast<int32_t>(
        static_cast<uint32_t>(raw_count[0]) | static_cast<uint32_t>(raw_count[1]) << 8 |
        static_cast<uint32_t>(raw_count[2]) << 16 | static_cast<uint32_t>(raw_count[3]) << 24);
  }
  // A count with its top byte's high bit set reads as negative and is rejected by the first test.
  if (count <= 0 || count > kMaxLimbCount) return false;

  // The buffer is sized for the largest allowed count, so nothing is allocated before the limb
  // bytes arrive.
  uint8_t bytes[kMaxLimbCount * 4];
  if (ReadFully(stream, bytes, count * 4) != count * 4) return false;
  // Limbs are resized only after all count*4 bytes have arrived.
  limbs.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* p = bytes + i * 4;
    limbs[i] = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  }
  return true;
}

}  // namespace vt
