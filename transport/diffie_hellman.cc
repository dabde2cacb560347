#include "transport/diffie_hellman.h"

#include <array>

#include "transport/crypto_library.h"

namespace vt {

const char kDiffieHellmanBase[] =
    "2472844216698234056214464519981061506677718031079604972613015261372241998959658975724653426763"
    "45352024986032493353709726";
const char kDiffieHellmanModulus[] =
    "2072235322781764895778213588688095649903818531113643741883798297814495533378677531479489754628"
    "65156912700306941171219546"
    "3783144385391743785585545562882400636995646666620469040557076624257430491372797476600053660154"
    "85481812452052061311358684"
    "100033160008061193113958012094968915456328239725359558733383";

namespace {

constexpr int kExponentLimbs = 5;
constexpr uint32_t kExponentLimbMask = (1u << 28) - 1;

// Draws from the strong generator a block at a time: one call of the
// generator costs about as much as the rest of an exponent draw. What is
// left in the block is wiped with it.
class BlockRandom {
 public:
  BlockRandom() = default;
  BlockRandom(const BlockRandom& other) : words_(other.words_), next_(other.next_) {}
  BlockRandom& operator=(const BlockRandom&) = delete;
  ~BlockRandom() { SecureWipe(words_.data(), sizeof(words_)); }

  uint32_t operator()() {
    if (next_ == words_.size()) {
      StrongRandomBytes(words_.data(), sizeof(words_));
      next_ = 0;
    }
    uint32_t value = words_[next_];
    words_[next_++] = 0;
    return value;
  }

 private:
  std::array<uint32_t, 8> words_{};
  size_t next_ = words_.size();
};

// The public parameters, read from their decimal text once per process.
const TGInt& Base() {
  static const TGInt base = TGInt::FromDecimal(kDiffieHellmanBase);
  return base;
}

const TGInt& Modulus() {
  static const TGInt modulus = TGInt::FromDecimal(kDiffieHellmanModulus);
  return modulus;
}

}  // namespace

TDiffieHelmanKeyMaker::TDiffieHelmanKeyMaker()
    : TDiffieHelmanKeyMaker(RandomSource(BlockRandom())) {}

TDiffieHelmanKeyMaker::TDiffieHelmanKeyMaker(const RandomSource& random)
    : a_(Base()), b_(Modulus()) {
  DrawExponent(random);
}

TDiffieHelmanKeyMaker::~TDiffieHelmanKeyMaker() { n_.Wipe(); }

void TDiffieHelmanKeyMaker::DrawExponent(const RandomSource& random) {
  // The top limb first and never zero, then the rest downwards: so
  // 2^124 <= N < 2^152. The order of the draws is part of the recipe.
  TNumberArray& limbs = n_.MutableLimbs();
  limbs.assign(kExponentLimbs, 0);
  do {
    limbs[kExponentLimbs - 1] = random() & kExponentLimbMask;
  } while (limbs[kExponentLimbs - 1] == 0);
  for (int i = kExponentLimbs - 2; i >= 0; --i) limbs[i] = random() & kExponentLimbMask;
}

void TDiffieHelmanKeyMaker::GetHalfKey(TLargeNumber& half_key) const {
  half_key.Number() = TGInt::PowMod(a_, n_, b_);
}

std::string TDiffieHelmanKeyMaker::GetFullKey(const TLargeNumber& other) const {
  TGInt secret = TGInt::PowMod(other.Number(), n_, b_);
  const TNumberArray& limbs = secret.Limbs();
  std::string key(limbs.size() * 4, '\0');
  for (size_t i = 0; i < limbs.size(); ++i) {
    for (int b = 0; b < 4; ++b) key[i * 4 + b] = static_cast<char>(limbs[i] >> (8 * b));
  }
  secret.Wipe();
  return key;
}

}  // namespace vt
