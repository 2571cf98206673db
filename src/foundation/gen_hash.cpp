/*
 * Builds a key in place in the caller's buffer: the repeated data first, then one LifeStep
 * generation XORed over it, then a byte stream from Temper. Each stream state comes from the one
 * before, so the order of the bytes matters. Empty data skips the first two steps.
 */
#include "foundation/gen_hash.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace {

constexpr unsigned kMaxKey = 512;

// MT19937's output tempering.
uint32_t Temper(uint32_t x) {
  x ^= x >> 11;
  x ^= (x << 7) & 0x9D2C5680u;
  x ^= (x << 15) & 0xEFC60000u;
  x ^= x >> 18;
  return x;
}

bool Bit(const unsigned char* b, unsigned i) { return ((b[i / 8] >> (i % 8)) & 1) != 0; }

// One generation (B3/S23) of the w x w grid whose cell (r, c) is bit r*w + c
// of `cells`, wrapping at all four edges; writes the live cells into `next`.
void LifeStep(const unsigned char* cells, unsigned w, unsigned char* next) {
  for (unsigned r = 0; r < w; ++r) {
    for (unsigned c = 0; c < w; ++c) {
      unsigned live = 0;
      // Offsets are raised by w so the unsigned sums never go below 0: row 0 with dr = w - 1 wraps
      // to row w - 1.
      for (unsigned dr = w - 1; dr <= w + 1; ++dr) {
        for (unsigned dc = w - 1; dc <= w + 1; ++dc) {
          if (dr == w && dc == w) continue;
          live += Bit(cells, ((r + dr) % w) * w + (c + dc) % w) ? 1 : 0;
        }
      }
      const unsigned i = r * w + c;
      if (live == 3 || (live == 2 && Bit(cells, i)))
        next[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
    }
  }
}

}  // namespace

int GenHash(const unsigned char* data, unsigned int dataLen, unsigned char* out,
            unsigned int outLen) {
  if (out == nullptr) return 0;
  std::memset(out, 0, outLen);
  if (outLen == 0 || outLen > kMaxKey || data == nullptr) return 0;

  if (dataLen > 0) {
    for (unsigned written = 0; written < outLen;) {
      const unsigned n = std::min(dataLen, outLen - written);
      std::memcpy(out + written, data, n);
      written += n;
    }
    std::array<unsigned char, kMaxKey> next{};
    // The side is outLen / 8: 512 bytes give 64 x 64 bits, while 100 give 12 x 12, filling 18
    // bytes of next and leaving the rest zero.
    LifeStep(out, outLen / 8, next.data());
    for (unsigned i = 0; i < outLen; ++i) out[i] ^= next[i];
  }

  uint32_t s = 0;
  for (unsigned i = 0; i < dataLen; ++i)
    s += static_cast<uint32_t>(static_cast<signed char>(data[i]));
  for (unsigned i = 0; i < outLen; ++i) {
    // Without the + 1 a sum of 0 would stay 0, since Temper(0) is 0.
    s = Temper(s + 1);
    out[i] ^= static_cast<unsigned char>(s);
  }
  return 1;
}
