/*
 * Computes HAVAL digests. Update collects bytes in a 128-byte buffer and runs Compress on each
 * full block. Compress mixes one block into the eight-word chain in 3 to 5 passes of 32 steps.
 * Finish pads, appends the parameter trailer, folds the chain down to the requested width and
 * resets. The chain, buffer and counters are shared by these methods, and Finish ends a message,
 * after which the object accepts a new one.
 */
#include "transport/haval.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/error.h"
#include "transport/crypto_library.h"

namespace vt {

namespace {

// Stored in the low three bits of the first trailer byte.
constexpr uint32_t kVersion = 1;

// The fraction of pi, 32 bits at a time: the first 8 words start the chain,
// the next 128 are the step constants of passes 2 to 5.
constexpr uint32_t kPiFraction[136] = {
    0x243F6A88, 0x85A308D3, 0x13198A2E, 0x03707344, 0xA4093822, 0x299F31D0, 0x082EFA98, 0xEC4E6C89,
    0x452821E6, 0x38D01377, 0xBE5466CF, 0x34E90C6C, 0xC0AC29B7, 0xC97C50DD, 0x3F84D5B5, 0xB5470917,
    0x9216D5D9, 0x8979FB1B, 0xD1310BA6, 0x98DFB5AC, 0x2FFD72DB, 0xD01ADFB7, 0xB8E1AFED, 0x6A267E96,
    0xBA7C9045, 0xF12C7F99, 0x24A19947, 0xB3916CF7, 0x0801F2E2, 0x858EFC16, 0x636920D8, 0x71574E69,
    0xA458FEA3, 0xF4933D7E, 0x0D95748F, 0x728EB658, 0x718BCD58, 0x82154AEE, 0x7B54A41D, 0xC25A59B5,
    0x9C30D539, 0x2AF26013, 0xC5D1B023, 0x286085F0, 0xCA417918, 0xB8DB38EF, 0x8E79DCB0, 0x603A180E,
    0x6C9E0E8B, 0xB01E8A3E, 0xD71577C1, 0xBD314B27, 0x78AF2FDA, 0x55605C60, 0xE65525F3, 0xAA55AB94,
    0x57489862, 0x63E81440, 0x55CA396A, 0x2AAB10B6, 0xB4CC5C34, 0x1141E8CE, 0xA15486AF, 0x7C72E993,
    0xB3EE1411, 0x636FBC2A, 0x2BA9C55D, 0x741831F6, 0xCE5C3E16, 0x9B87931E, 0xAFD6BA33, 0x6C24CF5C,
    0x7A325381, 0x28958677, 0x3B8F4898, 0x6B4BB9AF, 0xC4BFE81B, 0x66282193, 0x61D809CC, 0xFB21A991,
    0x487CAC60, 0x5DEC8032, 0xEF845D5D, 0xE98575B1, 0xDC262302, 0xEB651B88, 0x23893E81, 0xD396ACC5,
    0x0F6D6FF3, 0x83F44239, 0x2E0B4482, 0xA4842004, 0x69C8F04A, 0x9E1F9B5E, 0x21C66842, 0xF6E96C9A,
    0x670C9C61, 0xABD388F0, 0x6A51A0D2, 0xD8542F68, 0x960FA728, 0xAB5133A3, 0x6EEF0B6C, 0x137A3BE4,
    0xBA3BF050, 0x7EFB2A98, 0xA1F1651D, 0x39AF0176, 0x66CA593E, 0x82430E88, 0x8CEE8619, 0x456F9FB4,
    0x7D84A5C3, 0x3B8B5EBE, 0xE06F75D8, 0x85C12073, 0x401A449F, 0x56C16AA6, 0x4ED3AA62, 0x363F7706,
    0x1BFEDF72, 0x429B023D, 0x37D0D724, 0xD00A1248, 0xDB0FEAD3, 0x49F1C09B, 0x075372C9, 0x80991B7B,
    0x25D479D8, 0xF6E8DEF7, 0xE3FE501A, 0xB6794C3B, 0x976CE0BD, 0x04C006BA, 0xC1A94FB6, 0x409F60C4,
};

// Message word taken at each step of passes 1 to 5.
constexpr uint8_t kWordOrder[5][32] = {
    {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
     16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31},
    {5,  14, 26, 18, 11, 28, 7,  16, 0,  23, 20, 22, 1, 10, 4,  8,
     30, 3,  21, 9,  17, 24, 29, 6,  19, 12, 15, 13, 2, 25, 31, 27},
    {19, 9,  4, 20, 28, 17, 8,  22, 29, 14, 25, 12, 24, 30, 16, 26,
     31, 15, 7, 3,  1,  0,  18, 27, 13, 6,  21, 10, 23, 11, 5,  2},
    {24, 4,  0,  14, 2, 7,  28, 23, 26, 6,  30, 20, 18, 25, 19, 3,
     22, 11, 31, 21, 8, 27, 12, 9,  1,  29, 5,  15, 17, 10, 16, 13},
    {27, 3, 21, 26, 17, 11, 20, 29, 19, 0,  12, 7,  13, 8, 31, 10,
     5,  9, 14, 30, 18, 6,  28, 24, 2,  23, 16, 22, 4,  1, 25, 15},
};

// phi[passes-3][pass][k]: which register feeds argument k of the pass's
// Boolean function, arguments listed from x6 down to x0.
constexpr uint8_t kPermutation[3][5][7] = {
    {{1, 0, 3, 5, 6, 2, 4}, {4, 2, 1, 0, 5, 3, 6}, {6, 1, 2, 3, 4, 5, 0}},
    {{2, 6, 1, 4, 5, 3, 0}, {3, 5, 2, 0, 1, 6, 4}, {1, 4, 3, 6, 0, 2, 5}, {6, 4, 0, 5, 2, 1, 3}},
    {{3, 4, 1, 0, 5, 2, 6},
     {6, 2, 1, 0, 3, 4, 5},
     {2, 6, 0, 4, 3, 1, 5},
     {1, 5, 3, 2, 0, 4, 6},
     {2, 5, 0, 6, 4, 3, 1}},
};

// Defined only for n from 1 to 31, because n of 0 would shift by 32, which C++ leaves undefined.
// Every call here uses 7 to 26.
inline uint32_t RotateRight(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// The five Boolean functions of the design, in algebraic normal form
// (products are AND, sums XOR), arguments x6 .. x0.
uint32_t BooleanFunction(int which, const uint32_t x[7]) {
  // x[0] holds x6 and x[6] holds x0, the order in which kPermutation lists its arguments.
  const uint32_t x6 = x[0], x5 = x[1], x4 = x[2], x3 = x[3], x2 = x[4], x1 = x[5], x0 = x[6];
  // `which` is the pass index. Any value above 3 gets the fifth function.
  switch (which) {
    case 0:
      return (x1 & x4) ^ (x2 & x5) ^ (x3 & x6) ^ (x0 & x1) ^ x0;
    case 1:
      return (x1 & x2 & x3) ^ (x2 & x4 & x5) ^ (x1 & x2) ^ (x1 & x4) ^ (x2 & x6) ^ (x3 & x5) ^
             (x4 & x5) ^ (x0 & x2) ^ x0;
    case 2:
      return (x1 & x2 & x3) ^ (x1 & x4) ^ (x2 & x5) ^ (x3 & x6) ^ (x0 & x3) ^ x0;
    case 3:
      return (x1 & x2 & x3) ^ (x2 & x4 & x5) ^ (x3 & x4 & x6) ^ (x1 & x4) ^ (x2 & x6) ^ (x3 & x4) ^
             (x3 & x5) ^ (x3 & x6) ^ (x4 & x5) ^ (x4 & x6) ^ (x0 & x4) ^ x0;
    default:
      return (x1 & x4) ^ (x2 & x5) ^ (x3 & x6) ^ (x0 & x1 & x2 & x3) ^ (x0 & x5) ^ x0;
  }
}

uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void StoreLe32(uint32_t v, uint8_t* p) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Folds words 5..7 (or fewer) into the words kept for a shorter output.
void Tailor(int bits, uint32_t d[8]) {
  uint32_t t;
  switch (bits) {
    case 128:
      // For 128 bits, each kept word gains one byte from each of words 4 to 7, taken from a
      // different byte lane for each word and rotated into place.
      t = (d[7] & 0x000000FF) | (d[6] & 0xFF000000) | (d[5] & 0x00FF0000) | (d[4] & 0x0000FF00);
      d[0] += RotateRight(t, 8);
      t = (d[7] & 0x0000FF00) | (d[6] & 0x000000FF) | (d[5] & 0xFF000000) | (d[4] & 0x00FF0000);
      d[1] += RotateRight(t, 16);
      t = (d[7] & 0x00FF0000) | (d[6] & 0x0000FF00) | (d[5] & 0x000000FF) | (d[4] & 0xFF000000);
      d[2] += RotateRight(t, 24);
      t = (d[7] & 0xFF000000) | (d[6] & 0x00FF0000) | (d[5] & 0x0000FF00) | (d[4] & 0x000000FF);
      d[3] += t;
      break;
    case 160:
      // For 160 bits, words 5 to 7 are each cut into 6- and 7-bit fields covering all 32 bits, and
      // words 0 to 4 each gain one field from each of them.
      t = (d[7] & 0x3Fu) | (d[6] & (0x7Fu << 25)) | (d[5] & (0x3Fu << 19));
      d[0] += RotateRight(t, 19);
      t = (d[7] & (0x3Fu << 6)) | (d[6] & 0x3Fu) | (d[5] & (0x7Fu << 25));
      d[1] += RotateRight(t, 25);
      t = (d[7] & (0x7Fu << 12)) | (d[6] & (0x3Fu << 6)) | (d[5] & 0x3Fu);
      d[2] += t;
      t = (d[7] & (0x3Fu << 19)) | (d[6] & (0x7Fu << 12)) | (d[5] & (0x3Fu << 6));
      d[3] += t >> 6;
      t = (d[7] & (0x7Fu << 25)) | (d[6] & (0x3Fu << 19)) | (d[5] & (0x7Fu << 12));
      d[4] += t >> 12;
      break;
    case 192:
      // For 192 bits, only words 6 and 7 are split, into 5- and 6-bit fields, and words 0 to 5
      // each gain one field from each.
      t = (d[7] & 0x1Fu) | (d[6] & (0x3Fu << 26));
      d[0] += RotateRight(t, 26);
      t = (d[7] & (0x1Fu << 5)) | (d[6] & 0x1Fu);
      d[1] += t;
      t = (d[7] & (0x3Fu << 10)) | (d[6] & (0x1Fu << 5));
      d[2] += t >> 5;
      t = (d[7] & (0x1Fu << 16)) | (d[6] & (0x3Fu << 10));
      d[3] += t >> 10;
      t = (d[7] & (0x1Fu << 21)) | (d[6] & (0x1Fu << 16));
      d[4] += t >> 16;
      t = (d[7] & (0x3Fu << 26)) | (d[6] & (0x1Fu << 21));
      d[5] += t >> 21;
      break;
    case 224:
      // For 224 bits, only word 7 is split, into seven fields of 4 or 5 bits (5+5+4+5+4+5+4 = 32),
      // one added to each of words 0 to 6.
      d[0] += (d[7] >> 27) & 0x1F;
      d[1] += (d[7] >> 22) & 0x1F;
      d[2] += (d[7] >> 18) & 0x0F;
      d[3] += (d[7] >> 13) & 0x1F;
      d[4] += (d[7] >> 9) & 0x0F;
      d[5] += (d[7] >> 4) & 0x1F;
      d[6] += d[7] & 0x0F;
      break;
    // At 256 bits all eight words are kept unchanged. The constructor rejects every other width.
    default:
      break;
  }
}

}  // namespace

Haval::Haval(int passes, int bits) : passes_(passes), bits_(bits) {
  // Both limits are checked before any state is set, so widths such as 96, 200 or 288 are refused.
  if (passes < 3 || passes > 5) throw InvalidArgument("HAVAL passes must be 3, 4 or 5");
  if (bits < 128 || bits > 256 || bits % 32 != 0)
    throw InvalidArgument("HAVAL output must be 128..256 bits");
  Reset();
}

Haval::~Haval() {
  // The chain and the buffered input are overwritten so that neither stays in memory after a key
  // has been hashed.
  SecureWipe(state_, sizeof(state_));
  SecureWipe(buffer_, sizeof(buffer_));
}

void Haval::Reset() {
  std::memcpy(state_, kPiFraction, sizeof(state_));
  buffered_ = 0;
  total_bytes_ = 0;
}

void Haval::Compress(const uint8_t* block) {
  uint32_t w[32];
  for (int i = 0; i < 32; ++i) w[i] = LoadLe32(block + 4 * i);
  uint32_t t[8];
  // The passes work on a copy, and the chain as it was is added back at the end.
  std::memcpy(t, state_, sizeof(t));
  for (int pass = 0; pass < passes_; ++pass) {
    const uint8_t* phi = kPermutation[passes_ - 3][pass];
    // Pass 0 uses no constants. Pass p (p ≥ 1) starts at word 8 + 32(p-1) of kPiFraction, so pass
    // 2 reads words 40 to 71.
    const uint32_t* k = pass == 0 ? nullptr : kPiFraction + 8 + 32 * (pass - 1);
    for (int step = 0; step < 32; ++step) {
      // The eight registers turn one place per step: register x_i of this
      // step is t[(i - step) mod 8], and x7 receives the result.
      uint32_t args[7];
      for (int a = 0; a < 7; ++a) args[a] = t[(phi[a] - step) & 7];
      uint32_t f = BooleanFunction(pass, args);
      // Step 0 writes t[7], step 1 t[6], and so on, so each word is rewritten four times per pass.
      uint32_t& x7 = t[(7 - step) & 7];
      x7 = RotateRight(f, 7) + RotateRight(x7, 11) + w[kWordOrder[pass][step]] + (k ? k[step] : 0);
    }
  }
  for (int i = 0; i < 8; ++i) state_[i] += t[i];
  SecureWipe(w, sizeof(w));
}

void Haval::Update(const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Counted first, including bytes that only reach the buffer, so that Finish's bit count covers
  // them.
  total_bytes_ += length;
  // A partly filled buffer is topped up first. If the input runs out before it holds 128 bytes,
  // nothing is compressed.
  if (buffered_ > 0) {
    size_t take = std::min(length, sizeof(buffer_) - buffered_);
    std::memcpy(buffer_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    length -= take;
    if (buffered_ < sizeof(buffer_)) return;
    Compress(buffer_);
    buffered_ = 0;
  }
  // Full blocks are compressed directly from the caller's memory without copying.
  for (; length >= sizeof(buffer_); p += sizeof(buffer_), length -= sizeof(buffer_)) Compress(p);
  if (length > 0) std::memcpy(buffer_, p, length);
  buffered_ = length;
}

std::string Haval::Finish() {
  // Taken before the padding, because the two Update calls below also add to total_bytes_.
  const uint64_t bit_count = total_bytes_ * 8;
  // One 0x01 byte, zeros up to 118 mod 128, then version, passes and output
  // length in two bytes, then the message length in bits (64 bits, LE).
  uint8_t trailer[10];
  // Packs the low 2 bits of the width, the pass count and the version. Byte 1 holds the width
  // shifted right by 2. For 5 passes and 256 bits: (0<<6)|(5<<3)|1 = 41, and 256>>2 = 64.
  trailer[0] =
      static_cast<uint8_t>(((bits_ & 0x03) << 6) | ((passes_ & 0x07) << 3) | (kVersion & 0x07));
  trailer[1] = static_cast<uint8_t>(bits_ >> 2);
  for (int i = 0; i < 8; ++i) trailer[2 + i] = static_cast<uint8_t>(bit_count >> (8 * i));
  uint8_t pad[128 + 10] = {0x01};
  // Brings the buffer to 118 bytes, leaving exactly room for the 10-byte trailer. With 100 bytes
  // buffered, 18 are added and one block results. With 120 buffered, 126 are added (246 = 128 +
  // 118), giving two blocks.
  size_t pad_len = buffered_ < 118 ? 118 - buffered_ : 246 - buffered_;
  Update(pad, pad_len);
  Update(trailer, sizeof(trailer));

  uint32_t d[8];
  std::memcpy(d, state_, sizeof(d));
  Tailor(bits_, d);
  std::string digest(static_cast<size_t>(bits_ / 8), '\0');
  for (int i = 0; i < bits_ / 32; ++i)
    StoreLe32(d[i], reinterpret_cast<uint8_t*>(digest.data()) + 4 * i);
  SecureWipe(d, sizeof(d));
  Reset();
  return digest;
}

std::string Haval::Digest(int passes, int bits, std::string_view data) {
  Haval h(passes, bits);
  h.Update(data.data(), data.size());
  return h.Finish();
}

}  // namespace vt
