// Diffie-Hellman key agreement over the monitoring server's fixed public
// parameters.
#ifndef VT_TRANSPORT_DIFFIE_HELLMAN_H_
#define VT_TRANSPORT_DIFFIE_HELLMAN_H_

#include <cstdint>
#include <functional>
#include <string>

#include "transport/large_number.h"

namespace vt {

// The server's public base (120 digits) and modulus (300 digits, a safe
// prime). Both sides must use exactly these.
extern const char kDiffieHellmanBase[];
extern const char kDiffieHellmanModulus[];

// One agreement: make it, send GetHalfKey, read the peer's half key, derive
// GetFullKey, drop it. The private exponent never leaves the object and is
// wiped on destruction.
//
// Thread-compatible; the const operations may run concurrently.
class TDiffieHelmanKeyMaker {
 public:
  // Yields uniformly random 32-bit values. Only for tests; the default
  // constructor draws from the cipher library's strongly seeded generator.
  using RandomSource = std::function<uint32_t()>;

  TDiffieHelmanKeyMaker();
  explicit TDiffieHelmanKeyMaker(const RandomSource& random);
  ~TDiffieHelmanKeyMaker();
  TDiffieHelmanKeyMaker(const TDiffieHelmanKeyMaker&) = delete;
  TDiffieHelmanKeyMaker& operator=(const TDiffieHelmanKeyMaker&) = delete;

  const TGInt& A() const { return a_; }  // base
  const TGInt& B() const { return b_; }  // modulus

  // HalfKey <- A^N mod B, normalized.
  void GetHalfKey(TLargeNumber& half_key) const;

  // S = Other^N mod B, normalized; the result is S's limbs, least significant
  // first, each as a little-endian 32-bit word (4 bytes per limb, so a
  // 33-limb secret gives 132 bytes and S = 0 the empty string). Any number a
  // peer sends is accepted (see TGInt on odd limbs).
  std::string GetFullKey(const TLargeNumber& other) const;

 private:
  void DrawExponent(const RandomSource& random);

  TGInt a_;
  TGInt b_;
  TGInt n_;
};

}  // namespace vt

#endif  // VT_TRANSPORT_DIFFIE_HELLMAN_H_
